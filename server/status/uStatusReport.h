#pragma once
// The two readings of Receptra's state: /status.json for the page and for scripts, and
// /metrics in the text exposition format. Both read the same sources: the engine's counters
// and connections, the status board, the transcoding rows, the storage roots and the HTTP
// request counts. Every pointer may be null (that part is then left out or zero).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/uMetrics.h"

namespace kastrel::server {

class TRecvEngine;
class TStatusBoard;
class TTransCodeJobs;
class TStorageRoots;

// A file system that holds a storage root or a folder beneath it on a device of its own.
struct TRootSpace {
    std::string path;
    bool ok = false; // false: statvfs failed (the reason is in error)
    std::uint64_t freeBytes = 0, totalBytes = 0;
    std::string error;
};
// The root, then each first-level folder of it that lies on another device (a drive folder
// "D" mounted there, say).
std::vector<TRootSpace> RootSpaces(const std::string& root);

struct TStatusSettings {
    std::string version;
    std::int64_t startedAt = 0; // wall clock, seconds
    std::string storageRoot;
    int uploadPort = 0, httpPort = 0, publishPort = 0;
    int workers = 0;
    int kbps = 0, limitKbps = 0; // [Upload] Kbps and LimitKbps
    std::string allowFrom, httpAllowFrom, statusAllowFrom, publishFolders;
};

struct TStatusSources {
    const TRecvEngine* engine = nullptr;
    const TStatusBoard* board = nullptr;
    const TTransCodeJobs* transcode = nullptr;
    const THttpRequestCounts* http = nullptr;
    const THttpRequestCounts* publisherHttp = nullptr;
    TStatusSettings settings;
    // Kept while the sources are read: the owner's hold on the objects above.
    std::shared_ptr<const void> hold;
};

std::string StatusJson(const TStatusSources& sources, std::int64_t now);
std::string ServerMetrics(const TStatusSources& sources, std::int64_t now);

} // namespace kastrel::server
