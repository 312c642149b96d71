/*
 * Turns a signal into an ordinary quit: the handler writes a byte to a pipe, the notifier wakes
 * the event loop, and its slot empties the pipe and calls quit outside the signal context, where
 * Qt may be used.
 */
#include "client/shell/uSignalExit.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace kastrel::client {

namespace {

int gSignalPipe[2] = {-1, -1};

void OnSignal(int) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &b, 1);
}

} // namespace

void QuitOnTerminationSignals(QCoreApplication& app) {
    // Non-blocking at both ends: the handler cannot hang on a full pipe, and the slot's read loop
    // ends once the pipe is empty.
    if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char b;
        while (::read(gSignalPipe[0], &b, 1) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

} // namespace kastrel::client
