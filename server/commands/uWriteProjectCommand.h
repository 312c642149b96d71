#pragma once
// "/WriteProject": fetches a URL into a file in 1 MiB ranges. The file is written under a
// temporary name in the same folder and takes the target's name only when every byte
// arrived, so a cut download never stands in for the project. Each fetch is bounded: a total
// deadline, a size cap (against the HEAD and while writing), and fewer fetches at once than
// the command workers, so that slow or lying servers cannot hold every worker.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "common/uHttpClient.h"

namespace kastrel::server {

class TStorageRoots;
class THttpCommandService;

struct TWriteProjectLimits {
    unsigned seconds = 600;                 // [HttpServer] WriteProjectSeconds: the whole fetch
    std::uint64_t maxBytes = 4096ULL << 20; // [HttpServer] WriteProjectMaxMiB
    unsigned atOnce = 4;                    // fetches running at once; more are answered "-1"
    THttpClientOptions http;                // connect and read bounds of each request
};

// "0" the whole file arrived; "-1" no size was learned (or it is zero, or above the cap), the
// URL is not http, the target lies outside the roots, or the download ended early, at its
// deadline or when cancelled says so (an earlier file stays).
std::string WriteProject(const TStorageRoots* roots, const std::string& url, const std::string& savePath,
                         const TWriteProjectLimits& limits = {}, const std::function<bool()>& cancelled = {});

void AddProjectWriterCommand(THttpCommandService& service, const TStorageRoots* roots,
                             TWriteProjectLimits limits = {});

} // namespace kastrel::server
