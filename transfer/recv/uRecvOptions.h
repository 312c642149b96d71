#pragma once
// What the receiving engine is given from outside: its timing, where the paths a client
// names may land, which peers may connect, and the code page of the wire's paths.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/uAllowFrom.h"
#include "transfer/recv/uRecvStats.h"

namespace kastrel::server {

class TFolderOwners;

// Milliseconds. Tests shorten them; the program keeps the defaults.
struct TRecvTiming {
    unsigned idleKeepAliveMs = 10000;  // keep-alive on a connection that sits idle
    unsigned packetKeepAliveMs = 5000; // keep-alive while the rest of a packet is awaited
    unsigned firstStepMs = 500;        // readiness step of that wait before its first keep-alive
    unsigned laterStepMs = 1;          // added to each later keep-alive deadline
    // A peer silent this long in the middle of a packet is dropped, so that stalled peers
    // cannot hold every worker for ever; 0 waits without limit.
    unsigned stallTimeoutMs = 120000;
    // A connection that has not completed a packet header this long after connecting or
    // after its last packet is closed: the keep-alives this server sends are no progress of
    // the peer's. Longer than any pause of a real sender between files; 0: no limit.
    unsigned idleMs = 60000;
    // At a connection limit the connection idle longest is closed for the newcomer, if it has
    // been idle this long at least (a real sender between two files pauses for less).
    unsigned roomMinIdleMs = 5000;
    // A worker that has just handled a packet waits this long for the connection's next one
    // (while no other connection waits) before it gives the connection back: a client going
    // from one small file to the next then needs no hand-over through the watcher.
    unsigned lingerMs = 1;
    // A repeated refusal line of one peer address is written once per this interval, then
    // summarised.
    unsigned logSummaryMs = 60000;
    // How long a compare or start waits for another connection to finish writing the same
    // file (a cut connection's last data) before it is refused; below the client's wait for
    // the compare answer.
    unsigned busyFileWaitMs = 4000;
};

// Where a path from the wire lands: a native path, or a refusal with its reason.
struct TPathMapping {
    bool ok = false;
    std::string native;
    std::string reason;
};
// Gets the path as UTF-8 text (already converted from the wire's code page).
using TPathMapper = std::function<TPathMapping(const std::string& path)>;

struct TRecvOptions {
    TRecvTiming timing;
    std::string bindAddress = "0.0.0.0"; // IPv4 address the listening socket binds to
    int codePage = 65001;                // code page of the paths on the wire
    TAllowList allowFrom;                // peers that may connect
    // Connections open at once from one peer address, and in all; a connection beyond either
    // is closed at accept. 0: no limit.
    std::size_t maxConnectionsPerPeer = 64;
    std::size_t maxConnections = 1024;
    TPathMapper mapPath; // unset: every path is refused
    // Who may write into which course folder; unset: anyone anywhere.
    std::shared_ptr<const TFolderOwners> owners;
    // The counters and the event sink; the owner may keep a share to read them.
    std::shared_ptr<TRecvStats> stats = std::make_shared<TRecvStats>();
};

} // namespace kastrel::server
