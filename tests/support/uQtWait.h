#pragma once
// Runs the Qt event loop until a condition holds or the bound passes; never a fixed sleep.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>

namespace kastrel::testing {

inline bool WaitForEvents(const std::function<bool()>& cond, int boundMs) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > boundMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace kastrel::testing
