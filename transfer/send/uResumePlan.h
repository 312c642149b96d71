#pragma once
// Where the sending of a file that was begun in an earlier attempt, and never confirmed,
// goes on.
#include <cstdint>
#include <optional>

#include "transfer/send/uOneRegistry.h"

namespace kastrel::client {

struct TLocalState {
    std::int64_t size = -1;
    std::int64_t mtimeNs = 0;
};

// The offset to continue at: the size of the server's copy when the local file is the one
// whose sending began (same size and modification time) and the server's copy is no larger
// than it; 0 (send it whole) when the file changed, the server's copy is larger, missing or
// unreadable, or the server did not answer (serverSize empty).
inline std::int64_t ResumeOffset(const TOneRegistry::TSendStart& start, const TLocalState& now,
                                 std::optional<std::int64_t> serverSize) {
    if (!serverSize || *serverSize <= 0) return 0;
    if (now.size < 0 || now.size != start.size || now.mtimeNs != start.mtimeNs) return 0;
    if (*serverSize > now.size) return 0;
    return *serverSize;
}

} // namespace kastrel::client
