#pragma once
// Running the Qt event loop in a test until something has happened.
#include <QCoreApplication>
#include <QElapsedTimer>

namespace tarvo::test {

// Runs the event loop until `done` holds or `limit_ms` have passed; whether it held.
template <class F>
bool spin_until(F done, qint64 limit_ms = 30000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// Runs the event loop for `ms` milliseconds.
inline void spin_for(qint64 ms) {
    QElapsedTimer clock;
    clock.start();
    spin_until([&] { return clock.elapsed() >= ms; }, ms + 1000);
}

}  // namespace tarvo::test
