#pragma once
// Target files open for writing, by native path, with the connection that writes each. A
// compare or start from another connection on such a file waits until the writer lets it go:
// a job resumed on a new connection must not read, or append after, a size that the cut
// connection's last data is still growing.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "transfer/recv/uStopSignal.h"

namespace kastrel::server {

class TBusyFiles {
public:
    // Waits until no connection but owner writes path, at most waitMs and not past the stop;
    // with hold, owner then writes it (Release lets it go). False when the wait ran out or the
    // engine stops; holder then names the writer's peer.
    bool Claim(const std::string& path, std::uint64_t owner, const std::string& peer, bool hold,
               unsigned waitMs, const TStopSignal& stop, std::string& holder);
    void Release(const std::string& path, std::uint64_t owner);

private:
    struct THolder {
        std::uint64_t owner;
        std::string peer;
    };
    std::mutex FLock;
    std::condition_variable FFreed;
    std::unordered_map<std::string, THolder> FHolders;
};

} // namespace kastrel::server
