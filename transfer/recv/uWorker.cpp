#include "transfer/recv/uWorker.h"

#include "common/uLog.h"
#include "common/uPlatform.h"
#include "transfer/recv/uRecvTexts.h"
#include "transfer/uProtocol.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>

namespace kastrel::server {

TWorker::TWorker(TClientManager& clients, TPacketHandler& handler, const TRecvOptions& options)
    : FClients(clients), FHandler(handler), FOptions(options), FThread([this] { Execute(); }) {}

TWorker::~TWorker() {
    if (FThread.joinable()) FThread.join();
}

void TWorker::Execute() {
    while (TClient* c = FClients.Take(this)) {
        FCurrent = c;
        try {
            // A busy connection stays with its worker while no other connection waits, as
            // the next pass would take it again anyway; this saves a hand-over per packet.
            // One waiting for the rest of a packet stays only as long as the linger.
            do {
                Serve();
            } while (FCurrent && !FClients.OthersWaiting() &&
                     ((!FCurrent->FWait.active && FHandler.HasInput(*FCurrent)) || Linger()));
            // Data of this pass reaches the file, and its confirmations the peer, before the
            // connection is given back.
            if (FCurrent && (!FHandler.FlushWrites(*FCurrent) || !FHandler.FlushReplies(*FCurrent))) {
                WriteLog(texts::RECV_ERROR);
                CloseClient();
            }
        } catch (const std::exception& e) {
            WriteLog("Worker: connection " + c->FPeer + " dropped after an error: " + e.what());
            CloseClient();
        }
        if (!FCurrent) continue;
        FCurrent->FlushTrace();
        // Bytes of a whole packet already in its buffer would not wake the watcher: such a
        // connection goes straight back into the queue. One inside a packet waits for input
        // or for its next keep-alive.
        bool pending = FCurrent->FRecvError != 0 || (!FCurrent->FWait.active && FCurrent->Buffered() > 0);
        FCurrent->FDueAt = FHandler.DueAt(*FCurrent);
        FClients.Release(FCurrent, pending);
        FCurrent = nullptr;
    }
}

bool TWorker::Linger() const {
    FCurrent->FlushTrace();
    if (FOptions.timing.lingerMs == 0) return false;
    pollfd p{FCurrent->FSocket, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(FOptions.timing.lingerMs)) > 0;
}

bool TWorker::IdleKeepAliveDue() const {
    return TickMs() - FCurrent->FLastKeepAlive > FOptions.timing.idleKeepAliveMs;
}

void TWorker::Serve() {
    // Made room for another (already logged), or idle too long.
    if (FCurrent->FEvicted || FHandler.IdleTooLong(*FCurrent)) {
        CloseClient();
        return;
    }
    if (FCurrent->FWait.active || FHandler.HasInput(*FCurrent)) {
        TPacketHandler::TStep step = FHandler.HandleOne(*FCurrent);
        if (step == TPacketHandler::TStep::Failed) {
            WriteLog(texts::RECV_ERROR);
            CloseClient();
            return;
        }
        // Inside a packet only its own keep-alives speak, which the handler sends.
        if (step == TPacketHandler::TStep::Later) return;
        // The next pass of the same worker would find the connection momentarily idle here;
        // that is when a long transfer still gets its idle keep-alive.
        if (!IdleKeepAliveDue() || FHandler.HasInput(*FCurrent)) return;
    } else if (!IdleKeepAliveDue()) {
        return;
    }
    SendIdleKeepAlive();
    if (FCurrent) FHandler.Quiet(*FCurrent);
}

void TWorker::SendIdleKeepAlive() {
    FCurrent->FLastKeepAlive = TickMs();
    long n = FHandler.Send(*FCurrent, wire::EncodeKeepAlive());
    if (n <= 0) {
        WriteLog(texts::KEEPALIVE_FAILED);
        CloseClient();
    }
}

namespace {
void ReportEnded(const TClient& c, TRecvStats& stats) {
    stats.closed.Add();
    if (!stats.events) return;
    TEndedConnection e;
    e.sender = c.FPeer;
    {
        std::lock_guard<std::mutex> lk(c.FNamesLock);
        e.folder = c.FFolder;
    }
    e.files = c.FFilesDone.load(std::memory_order_relaxed);
    e.bytes = c.FTotalBytes.load(std::memory_order_relaxed);
    e.began = c.FBegan;
    e.ended = static_cast<std::int64_t>(std::time(nullptr));
    stats.events->ConnectionEnded(e);
}
} // namespace

void TWorker::CloseClient() {
    if (FCurrent) FCurrent->FlushTrace();
    DebugTrace(texts::CLOSE_CLIENT);
    if (!FCurrent) return;
    ::shutdown(FCurrent->FSocket, SHUT_RDWR);
    ReportEnded(*FCurrent, *FOptions.stats);
    FClients.Remove(FCurrent);
    FCurrent = nullptr;
}

void TWorkerManager::Create(int count) {
    std::lock_guard<std::mutex> lk(FLock);
    for (int i = 0; i < count; ++i)
        FWorkers.push_back(std::make_unique<TWorker>(FClients, FHandler, FOptions));
}

void TWorkerManager::FreeAll() {
    std::vector<std::unique_ptr<TWorker>> all;
    {
        std::lock_guard<std::mutex> lk(FLock);
        all.swap(FWorkers);
    }
    FClients.Shutdown();
    all.clear(); // joins each: Take returns nullptr and every wait inside a packet sees the stop
}

std::size_t TWorkerManager::Count() const {
    std::lock_guard<std::mutex> lk(FLock);
    return FWorkers.size();
}

} // namespace kastrel::server
