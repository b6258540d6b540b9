#pragma once
#include <QObject>

class QSocketNotifier;

namespace tarvo::host {

// Turns SIGINT, SIGTERM and SIGHUP into an orderly quit of the event loop, so the web
// profile is flushed to disk as on any other exit.
class UnixSignals : public QObject {
    Q_OBJECT
public:
    explicit UnixSignals(QObject* parent = nullptr);

private:
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace tarvo::host
