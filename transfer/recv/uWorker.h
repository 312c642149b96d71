#pragma once
// The worker pool: each worker takes the next ready connection, handles at most one packet
// on it (or sends the idle keep-alive), and gives it back.
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "transfer/recv/uClientManager.h"
#include "transfer/recv/uPacketHandler.h"

namespace kastrel::server {

class TWorker {
public:
    TWorker(TClientManager& clients, TPacketHandler& handler, const TRecvOptions& options);
    ~TWorker(); // the caller has shut the client list down, so the thread is on its way out
    TWorker(const TWorker&) = delete;
    TWorker& operator=(const TWorker&) = delete;

private:
    void Execute();
    void Serve();
    bool IdleKeepAliveDue() const;
    // Waits up to the linger time for the connection to become readable.
    bool Linger() const;
    void SendIdleKeepAlive();
    void CloseClient();

    TClientManager& FClients;
    TPacketHandler& FHandler;
    const TRecvOptions& FOptions;
    TClient* FCurrent = nullptr;
    std::thread FThread;
};

class TWorkerManager {
public:
    TWorkerManager(TClientManager& clients, TPacketHandler& handler, const TRecvOptions& options)
        : FClients(clients), FHandler(handler), FOptions(options) {}
    ~TWorkerManager() { FreeAll(); }

    void Create(int count); // each worker runs at once
    // Ends every worker: the client list must have been shut down (or be so now).
    void FreeAll();
    std::size_t Count() const;

private:
    TClientManager& FClients;
    TPacketHandler& FHandler;
    const TRecvOptions& FOptions;
    mutable std::mutex FLock;
    std::vector<std::unique_ptr<TWorker>> FWorkers;
};

} // namespace kastrel::server
