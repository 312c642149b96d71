#include "client/shell/uPostQueue.h"

#include <exception>
#include <string>

#include "common/uLog.h"

namespace kastrel::client {

void TPostQueue::Post(std::function<void()> call) {
    // One wake-up per call; a drain that finds the queue already empty does nothing. The
    // wake-up is posted under the lock, so that Qt's event (made here, freed by the main
    // thread after Drain took the lock) is ordered for the thread sanitizer too.
    std::lock_guard<std::mutex> lk(FMutex);
    FCalls.push_back(std::move(call));
    QMetaObject::invokeMethod(this, "Drain", Qt::QueuedConnection);
}

void TPostQueue::Drain() {
    for (;;) {
        std::function<void()> call;
        {
            std::lock_guard<std::mutex> lk(FMutex);
            if (FCalls.empty()) return;
            call = std::move(FCalls.front());
            FCalls.pop_front();
        }
        // An error of one handler ends that handler only: the program and the queue go on.
        try {
            call();
        } catch (const std::exception& e) {
            WriteLog(std::string("Posted Call Error---->>") + e.what());
        } catch (...) {
            WriteLog("Posted Call Error---->>unknown error");
        }
    }
}

} // namespace kastrel::client
