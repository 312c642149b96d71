#pragma once
// Runs the application's event loop until a QCoreApplication::quit() queued now ends it, as
// Exit and SIGTERM do in the programs; the exit code, or -1 when a window refused the quit
// and the loop was still running after boundMs.
#include <QCoreApplication>
#include <QTimer>

namespace kastrel::testing {

inline int QuitAsTheProgramsDo(int boundMs = 5000) {
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QTimer guard;
    guard.setSingleShot(true);
    // exit() ends the loop without asking the windows.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
    guard.start(boundMs);
    return QCoreApplication::exec();
}

} // namespace kastrel::testing
