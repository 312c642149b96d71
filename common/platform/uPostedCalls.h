#pragma once
// The queue of calls posted to the main thread, shared by both main loops: any thread pushes,
// the main thread drains in order; a call that throws is logged and the rest still run.
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "common/uLog.h"

namespace kastrel {

class TPostedCalls {
public:
    // wake runs under the queue's lock, so that the hand-over is ordered for the thread
    // sanitizer too, which cannot see into the system's own event queue.
    template <class TWake> void Push(std::function<void()> call, TWake&& wake) {
        std::lock_guard<std::mutex> lk(FMutex);
        FCalls.push_back(std::move(call));
        wake();
    }
    void Drain() {
        for (;;) {
            std::function<void()> call;
            {
                std::lock_guard<std::mutex> lk(FMutex);
                if (FCalls.empty()) return;
                call = std::move(FCalls.front());
                FCalls.pop_front();
            }
            try {
                call();
            } catch (const std::exception& e) {
                WriteLog(std::string("Posted Call Error---->>") + e.what());
            } catch (...) {
                WriteLog("Posted Call Error---->>unknown error");
            }
        }
    }

private:
    std::mutex FMutex;
    std::deque<std::function<void()>> FCalls;
};

} // namespace kastrel
