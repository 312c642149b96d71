#pragma once
// The listening side of the receiving engine: the socket on the upload port and the thread
// that accepts connections into the client list. Stopping it leaves accepted connections
// alone; they go on being served.
#include <atomic>
#include <memory>
#include <thread>

#include "common/uLogSummary.h"
#include "transfer/recv/uClientManager.h"
#include "transfer/recv/uRecvOptions.h"

namespace kastrel::server {

class TAcptThread {
public:
    // refusals: where the lines of refused connections go, one per address and interval.
    TAcptThread(int listenSocket, TClientManager& clients, const TRecvOptions& options,
                TLogSummary& refusals);
    ~TAcptThread(); // stops and joins; the owner has shut the socket down first
    TAcptThread(const TAcptThread&) = delete;
    TAcptThread& operator=(const TAcptThread&) = delete;

    void Terminate() { FTerminated = true; }

private:
    void Execute();

    const int FListen;
    TClientManager& FClients;
    const TRecvOptions& FOptions;
    TLogSummary& FRefusals;
    std::atomic<bool> FTerminated{false};
    std::thread FThread;
};

class TSocketMgr {
public:
    // refusals: where refused connections are logged (null: a summary of its own); the accept
    // thread writes its due summaries.
    TSocketMgr(TClientManager& clients, const TRecvOptions& options, TLogSummary* refusals = nullptr);
    ~TSocketMgr() { Stop(); }
    TSocketMgr(const TSocketMgr&) = delete;
    TSocketMgr& operator=(const TSocketMgr&) = delete;

    // Listens on port (0: any free one). Returns 0; throws std::runtime_error with the
    // operator's text when the socket cannot be made, bound or set listening.
    int Start(int port);
    void Stop();

    bool Started() const { return FStarted; }
    bool Listening() const { return FListening; }
    int BoundPort() const { return FBoundPort; }

private:
    TClientManager& FClients;
    const TRecvOptions& FOptions;
    int FSocket = -1;
    bool FListening = false;
    bool FStarted = false;
    int FBoundPort = 0;
    // Outlive every accept thread, so a restart does not repeat lines.
    std::unique_ptr<TLogSummary> FOwnRefusals;
    TLogSummary& FRefusals;
    std::unique_ptr<TAcptThread> FAcceptThread;
};

} // namespace kastrel::server
