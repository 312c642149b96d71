#pragma once
// The locked list of connections, and the ready queue through which workers take them.
// A watcher thread waits on the readiness of every free connection (epoll, one shot per
// arming) and on the earliest time one is due (an idle keep-alive, or the keep-alive or
// stall limit of a connection inside a packet); a connection that becomes readable or due
// is queued once, and idle workers sleep on a condition variable until one is. So no thread
// polls, a connection has at most one worker, and its packets stay in order.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "transfer/recv/uClient.h"
#include "transfer/recv/uRecvStats.h"
#include "transfer/recv/uThrottle.h"

namespace kastrel::server {

class TClientManager {
public:
    // idleKeepAliveMs: how long a free connection may sit before a worker is sent to it;
    // maxPerPeer and maxTotal: connections open at once from one address and in all (0: any).
    TClientManager(TThrottle& throttle, unsigned idleKeepAliveMs, std::size_t maxPerPeer = 0,
                   std::size_t maxTotal = 0); // throws std::system_error
    ~TClientManager();                        // stops the watcher and frees every remaining connection
    TClientManager(const TClientManager&) = delete;
    TClientManager& operator=(const TClientManager&) = delete;

    enum class TAdmit { Yes, PeerFull, TotalFull };
    // Whether one more connection from address fits the limits. Only the accept thread adds,
    // so the answer holds until its Add.
    TAdmit Admits(const std::string& address) const;
    bool PeerAtLimit(const std::string& address) const;
    std::size_t MaxPerPeer() const { return FMaxPerPeer; }
    // At a limit: shuts down the connection idle longest (between packets, for at least
    // minIdleMs), of address when one is given, so that the next worker to take it closes it;
    // it leaves the counts at once. False when none is idle that long. peer and idleMs say
    // which one went, for the log.
    bool MakeRoom(const std::string* address, std::uint64_t minIdleMs, std::string& peer,
                  std::uint64_t& idleMs);
    std::size_t MaxTotal() const { return FMaxTotal; }
    // Adds a new connection; the first one into an empty list restarts the throttle.
    void Add(std::unique_ptr<TClient> client);
    // Blocks until a queued connection is free, marks it owned by worker and returns it;
    // nullptr once Shutdown has run.
    TClient* Take(TWorker* worker);
    // Gives the connection back: it is watched again, due again at its FDueAt, and may go to
    // any worker. With input already buffered it is queued at once instead.
    void Release(TClient* client, bool pending = false);
    // Forgets the connection, closes its socket and frees it.
    void Remove(TClient* client);
    // True when a connection waits in the ready queue, or the list is shutting down.
    bool OthersWaiting() const;
    // Wakes every waiting worker with nullptr and ends the watcher.
    void Shutdown();

    std::size_t Count() const;
    // The open connections as the status page lists them, in order of arrival.
    std::vector<TConnectionRow> Rows() const;

private:
    void WatchLoop();
    void Queue(TClient* client); // with FLock held
    void Wake();

    TThrottle& FThrottle;
    const unsigned FIdleMs;
    const std::size_t FMaxPerPeer;
    const std::size_t FMaxTotal;
    std::unordered_map<std::string, std::size_t> FPerAddress; // open connections per peer address
    std::size_t FEvicting = 0;                                // shut down by MakeRoom, not yet removed
    mutable std::mutex FLock;
    std::condition_variable FReady;
    std::map<std::uint64_t, std::unique_ptr<TClient>> FClients; // in order of arrival
    std::deque<std::uint64_t> FQueue;
    std::uint64_t FNextId = 1;
    std::uint64_t FPlannedWake = 0; // tick the watcher sleeps until; 0 while it waits without end
    bool FStopping = false;
    std::atomic<bool> FWaiting{false}; // FStopping || !FQueue.empty(), written with FLock held
    int FEpoll = -1;
    int FWakeFd = -1;
    std::thread FWatcher;
};

} // namespace kastrel::server
