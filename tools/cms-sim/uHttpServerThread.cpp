#include "tools/cms-sim/uHttpServerThread.h"

#include <httplib.h>

namespace kastrel {

void THttpServerThread::Start(std::shared_ptr<httplib::Server> server) {
    Stop();
    FServer = std::move(server);
    FDone = false;
    FThread = std::thread([this, s = FServer] {
        s->listen_after_bind();
        std::lock_guard<std::mutex> lk(FMutex);
        FDone = true;
        FEnded.notify_all();
    });
}

void THttpServerThread::Stop() {
    if (!FThread.joinable()) return;
    // The library's stop() does nothing until the listen loop has begun, and a stop that
    // lands while the loop is still starting its worker pool can be lost: repeat it until
    // the thread has ended.
    std::unique_lock<std::mutex> lk(FMutex);
    while (!FDone) {
        lk.unlock();
        FServer->stop();
        lk.lock();
        FEnded.wait_for(lk, std::chrono::milliseconds(20), [this] { return FDone; });
    }
    lk.unlock();
    FThread.join();
    FServer.reset();
}

} // namespace kastrel
