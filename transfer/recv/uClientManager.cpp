/*
 * Hands readable or due connections to workers. Add arms a socket in epoll; when it reports, the
 * watcher queues the client's id, Take gives the client to a worker as its owner, and Release arms
 * it again or Remove drops it. FLock guards the list, the queue, the owner marks and the planned
 * wake. Add and Release write to the eventfd when a client falls due before the watcher's planned
 * wake. Workers must be done with their clients before the manager is destroyed, since its
 * destructor frees those left.
 */
#include "transfer/recv/uClientManager.h"

#include "common/uPlatform.h"

#include <cerrno>
#include <limits>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace kastrel::server {

namespace {
constexpr std::uint64_t WAKE_ID = 0; // client ids start at 1

// One shot: after one event the socket stays silent until it is armed again, so input that arrives
// while a worker reads does not wake the watcher. The event carries the id, not a pointer, so one
// handled after the client was removed just finds nothing in the list.
void Arm(int epoll, int op, int fd, std::uint64_t id) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    ::epoll_ctl(epoll, op, fd, &ev);
}
} // namespace

TClientManager::TClientManager(TThrottle& throttle, unsigned idleKeepAliveMs, std::size_t maxPerPeer,
                               std::size_t maxTotal)
    : FThrottle(throttle), FIdleMs(idleKeepAliveMs), FMaxPerPeer(maxPerPeer), FMaxTotal(maxTotal) {
    FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (FEpoll < 0) throw std::system_error(errno, std::generic_category(), "epoll for the connection list");
    FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FWakeFd < 0) {
        // Saved first, as close may change errno; the epoll is closed here because no destructor
        // runs for an object whose constructor throws.
        int e = errno;
        ::close(FEpoll);
        throw std::system_error(e, std::generic_category(), "eventfd for the connection list");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WAKE_ID;
    ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWakeFd, &ev);
    FWatcher = std::thread([this] { WatchLoop(); });
}

TClientManager::~TClientManager() {
    Shutdown();
    std::map<std::uint64_t, std::unique_ptr<TClient>> rest;
    {
        std::lock_guard<std::mutex> lk(FLock);
        rest.swap(FClients);
    }
    for (auto& [id, c] : rest) {
        ::shutdown(c->FSocket, SHUT_RDWR);
        ::close(c->FSocket);
    }
    rest.clear();
    ::close(FWakeFd);
    ::close(FEpoll);
}

TClientManager::TAdmit TClientManager::Admits(const std::string& address) const {
    std::lock_guard<std::mutex> lk(FLock);
    // Evicted clients stay in the list until removed but no longer count: with a limit of 100, 101
    // in the list and 2 of them evicted make 99, and one more is let in.
    if (FMaxTotal > 0 && FClients.size() - FEvicting >= FMaxTotal) return TAdmit::TotalFull;
    if (FMaxPerPeer > 0) {
        auto it = FPerAddress.find(address);
        if (it != FPerAddress.end() && it->second >= FMaxPerPeer) return TAdmit::PeerFull;
    }
    return TAdmit::Yes;
}

bool TClientManager::PeerAtLimit(const std::string& address) const {
    std::lock_guard<std::mutex> lk(FLock);
    auto it = FPerAddress.find(address);
    return FMaxPerPeer > 0 && it != FPerAddress.end() && it->second >= FMaxPerPeer;
}

void TClientManager::Add(std::unique_ptr<TClient> client) {
    std::lock_guard<std::mutex> lk(FLock);
    if (FClients.empty()) FThrottle.Reset(TickMs());
    ++FPerAddress[client->FAddress];
    client->FId = FNextId++;
    TClient* c = client.get();
    FClients.emplace(c->FId, std::move(client));
    Arm(FEpoll, EPOLL_CTL_ADD, c->FSocket, c->FId);
    c->FDueAt = c->FLastKeepAlive + FIdleMs + 1;
    // The watcher needs waking only if it would sleep past this client's due time; 0 means it
    // sleeps without end.
    if (FPlannedWake == 0 || c->FDueAt < FPlannedWake) Wake();
}

bool TClientManager::MakeRoom(const std::string* address, std::uint64_t minIdleMs, std::string& peer,
                              std::uint64_t& idleMs) {
    std::lock_guard<std::mutex> lk(FLock);
    const std::uint64_t now = TickMs();
    TClient* idlest = nullptr;
    for (auto& [id, c] : FClients) {
        // Clients already evicted are passed over, or their address would be counted down twice.
        if (c->FEvicted || c->FInPacket || (address && c->FAddress != *address)) continue;
        if (now - c->FLastPacket < minIdleMs) continue;
        if (!idlest || c->FLastPacket < idlest->FLastPacket) idlest = c.get();
    }
    if (!idlest) return false;
    idlest->FEvicted = true;
    ++FEvicting;
    auto it = FPerAddress.find(idlest->FAddress);
    if (it != FPerAddress.end() && --it->second == 0) FPerAddress.erase(it);
    peer = idlest->FPeer;
    idleMs = now - idlest->FLastPacket;
    // The socket stays open (its number cannot be reused) until the worker closes it.
    ::shutdown(idlest->FSocket, SHUT_RDWR);
    // A client with a worker or already queued gets attention anyway; a free one is queued here
    // rather than left for the watcher.
    if (!idlest->FOwner && !idlest->FQueued) Queue(idlest);
    return true;
}

void TClientManager::Queue(TClient* c) {
    c->FQueued = true;
    FQueue.push_back(c->FId);
    FWaiting.store(true, std::memory_order_relaxed);
    FReady.notify_one();
}

TClient* TClientManager::Take(TWorker* worker) {
    std::unique_lock<std::mutex> lk(FLock);
    for (;;) {
        FReady.wait(lk, [this] { return FStopping || !FQueue.empty(); });
        if (FStopping) return nullptr;
        std::uint64_t id = FQueue.front();
        FQueue.pop_front();
        FWaiting.store(FStopping || !FQueue.empty(), std::memory_order_relaxed);
        auto it = FClients.find(id);
        // The queue holds ids, so one whose client was removed meanwhile is passed over.
        if (it == FClients.end()) continue;
        TClient* c = it->second.get();
        c->FQueued = false;
        if (c->FOwner) continue;
        c->FOwner = worker;
        return c;
    }
}

// The caller sets FDueAt first: once the lock is let go, the client may belong to another worker
// and c must not be touched.
void TClientManager::Release(TClient* c, bool pending) {
    std::lock_guard<std::mutex> lk(FLock);
    c->FOwner = nullptr;
    if (pending) {
        // Its one-shot arming has fired, so the watcher will not queue it a second time.
        if (!c->FQueued) Queue(c);
        return;
    }
    // Level-triggered: bytes already waiting report again at once.
    Arm(FEpoll, EPOLL_CTL_MOD, c->FSocket, c->FId);
    if (FPlannedWake == 0 || c->FDueAt < FPlannedWake) Wake();
}

void TClientManager::Remove(TClient* c) {
    // Declared outside the lock's block so that it is destroyed after it: the client's destructor
    // may still write waiting data to disk, which would hold up every other connection under the
    // lock.
    std::unique_ptr<TClient> gone;
    {
        std::lock_guard<std::mutex> lk(FLock);
        // Out of epoll before the socket number can be reused by a new connection.
        ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, c->FSocket, nullptr);
        ::close(c->FSocket);
        auto it = FClients.find(c->FId);
        if (it != FClients.end()) {
            gone = std::move(it->second);
            FClients.erase(it);
            if (c->FEvicted) {
                --FEvicting; // its address count went at the eviction
            } else {
                auto peer = FPerAddress.find(c->FAddress);
                if (peer != FPerAddress.end() && --peer->second == 0) FPerAddress.erase(peer);
            }
        }
    }
    // gone frees the client outside the lock
}

void TClientManager::Shutdown() {
    {
        std::lock_guard<std::mutex> lk(FLock);
        // A later call, such as the destructor's after an explicit Shutdown, finds the watcher
        // already joined and returns.
        if (FStopping && !FWatcher.joinable()) return;
        FStopping = true;
        FWaiting = true;
        Wake();
    }
    FReady.notify_all();
    if (FWatcher.joinable() && FWatcher.get_id() != std::this_thread::get_id()) FWatcher.join();
}

bool TClientManager::OthersWaiting() const {
    // Asked once per packet by a busy worker: a flag kept with the queue spares it the lock.
    return FWaiting.load(std::memory_order_relaxed);
}

std::size_t TClientManager::Count() const {
    std::lock_guard<std::mutex> lk(FLock);
    return FClients.size();
}

void TClientManager::Wake() {
    std::uint64_t one = 1;
    (void)!::write(FWakeFd, &one, sizeof one);
}

void TClientManager::WatchLoop() {
    epoll_event events[64];
    int timeout = -1;
    for (;;) {
        int n = ::epoll_wait(FEpoll, events, 64, timeout);
        if (n < 0 && errno != EINTR) n = 0;
        std::lock_guard<std::mutex> lk(FLock);
        if (FStopping) return;
        for (int i = 0; i < n; ++i) {
            std::uint64_t id = events[i].data.u64;
            // The eventfd is not one shot: until its counter is read, epoll_wait would return at
            // once each time. One read clears any number of wakes.
            if (id == WAKE_ID) {
                std::uint64_t v;
                (void)!::read(FWakeFd, &v, sizeof v);
                continue;
            }
            auto it = FClients.find(id);
            // An owned or queued connection is re-armed when its worker gives it back.
            if (it != FClients.end() && !it->second->FOwner && !it->second->FQueued) Queue(it->second.get());
        }
        // Free connections that are due (an idle keep-alive, or inside a packet its
        // keep-alive or stall limit) get a worker too; the earliest of the others sets how
        // long to sleep.
        std::uint64_t now = TickMs();
        // With now at 1000 and free clients due at 900, 1500 and 4000, the first is queued, next
        // becomes 1500 and the watcher sleeps 500 ms.
        std::uint64_t next = std::numeric_limits<std::uint64_t>::max();
        for (auto& [id, c] : FClients) {
            if (c->FOwner || c->FQueued) continue;
            if (now >= c->FDueAt)
                Queue(c.get());
            else
                next = std::min(next, c->FDueAt);
        }
        if (next == std::numeric_limits<std::uint64_t>::max()) {
            FPlannedWake = 0;
            timeout = -1;
        } else {
            // Stored under the same lock under which Add and Release compare it. A wake written
            // between here and epoll_wait is not lost: the eventfd stays readable and ends the
            // wait at once.
            FPlannedWake = next;
            timeout = static_cast<int>(next - now);
        }
    }
}

std::vector<TConnectionRow> TClientManager::Rows() const {
    std::vector<TConnectionRow> rows;
    // A client leaves the list under the lock before it is freed, so each one read here lives.
    std::lock_guard<std::mutex> lk(FLock);
    rows.reserve(FClients.size());
    for (const auto& [id, c] : FClients) {
        TConnectionRow r;
        r.id = id;
        r.sender = c->FPeer;
        r.began = c->FBegan;
        r.served = c->FOwner != nullptr;
        r.fileBytes = c->FFileBytes.load(std::memory_order_relaxed);
        r.totalBytes = c->FTotalBytes.load(std::memory_order_relaxed);
        r.files = c->FFilesDone.load(std::memory_order_relaxed);
        {
            // Taken inside the list's lock, so a thread holding a client's names lock must not ask
            // for the list's.
            std::lock_guard<std::mutex> names(c->FNamesLock);
            r.file = c->FCurrentFile;
            r.folder = c->FFolder;
        }
        rows.push_back(std::move(r));
    }
    return rows;
}

} // namespace kastrel::server
