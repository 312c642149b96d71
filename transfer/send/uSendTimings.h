#pragma once
// The sending engine's tunables.
#include <cstddef>
#include <cstdint>

namespace kastrel::client {

// How the sending engine waits and how much it keeps on the wire; tests shorten the waits.
struct TSendTimings {
    int connectMs = 5000;       // connect time-out of Start
    int socketTimeoutMs = 5000; // send and receive time-out of the socket
    int confirmMs = 5000;       // longest wait for a confirmation (or a compare answer)
    // Files that may be on the wire before their confirmations: the bytes on the wire are
    // those of one file after the other, only the client no longer waits between them.
    std::size_t windowFiles = 64;
    std::int64_t windowBytes = 8 << 20;
    // A file at least this large has its sending start recorded, so that a cut attempt
    // continues where the server's copy ends.
    std::int64_t resumeMinBytes = 1 << 20;
    // Connections a job sends over at once (never more than it has files): each takes the
    // next file of the job when it is ready for one.
    int streams = 1;
};

} // namespace kastrel::client
