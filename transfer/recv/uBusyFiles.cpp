/*
 * Gives each path at most one writing connection: a claim waits until the path has no holder or is
 * held by its own owner, and a release erases the entry and wakes the claims asleep.
 */
#include "transfer/recv/uBusyFiles.h"

#include <algorithm>
#include <chrono>

namespace kastrel::server {

bool TBusyFiles::Claim(const std::string& path, std::uint64_t owner, const std::string& peer, bool hold,
                       unsigned waitMs, const TStopSignal& stop, std::string& holder) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::milliseconds(waitMs);
    std::unique_lock<std::mutex> lk(FLock);
    for (;;) {
        auto it = FHolders.find(path);
        if (it == FHolders.end() || it->second.owner == owner) {
            // A second claim by the same owner replaces its entry, so one release ends them all.
            if (hold) FHolders[path] = {owner, peer};
            return true;
        }
        auto now = clock::now();
        if (now >= end || stop.Stopped()) {
            holder = it->second.peer;
            return false;
        }
        // The stop has no hold on this condition: it is looked at in short steps.
        FFreed.wait_for(lk, std::min<clock::duration>(end - now, std::chrono::milliseconds(50)));
    }
}

void TBusyFiles::Release(const std::string& path, std::uint64_t owner) {
    {
        std::lock_guard<std::mutex> lk(FLock);
        auto it = FHolders.find(path);
        // A release by a connection that does not hold the path leaves the holder's entry alone.
        if (it == FHolders.end() || it->second.owner != owner) return;
        FHolders.erase(it);
    }
    FFreed.notify_all();
}

} // namespace kastrel::server
