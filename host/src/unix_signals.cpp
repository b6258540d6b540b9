/*
 * Carries a signal from its handler into the Qt event loop: the handler writes one byte to a
 * socket pair, and the notifier on the other end reads it and calls exit(0).
 */
#include "unix_signals.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvo::host {
namespace {

int signal_fds[2] = {-1, -1};

// Runs in signal context, where write is allowed but Qt calls are not.
void on_signal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signal_fds[0], &byte, 1);
}

}  // namespace

UnixSignals::UnixSignals(QObject* parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signal_fds) != 0) return;
    notifier_ = new QSocketNotifier(signal_fds[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [] {
        char byte;
        [[maybe_unused]] auto got = ::read(signal_fds[1], &byte, 1);
        QCoreApplication::exit(0);
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

}  // namespace tarvo::host
