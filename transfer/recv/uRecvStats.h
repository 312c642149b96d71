#pragma once
// What the receiving engine counts for the operator: bytes, files, connections and
// refusals as lock-free counters, and the events worth listing (a delivered file, an ended
// connection, a refusal) through a sink that is called once per file or connection, never
// per packet.
#include <cstdint>
#include <functional>
#include <string>

#include "common/uMetrics.h"

namespace kastrel::server {

// Why a connection or a path was refused; the names are the metric's label values.
enum class ERecvRefusal { NotAllowed, PeerLimit, TotalLimit, Path };
const char* RefusalName(ERecvRefusal reason);

struct TDeliveredFile {
    std::string sender; // "address:port"
    std::string path;   // as the sender named it, UTF-8
    std::uint64_t size = 0;
    std::int64_t at = 0; // wall clock, seconds since the epoch
};

struct TEndedConnection {
    std::string sender;
    std::string folder; // the folder that holds every file the connection wrote ("" for none)
    std::uint64_t files = 0, bytes = 0;
    std::int64_t began = 0, ended = 0; // wall clock, seconds
};

class IRecvEvents {
public:
    virtual ~IRecvEvents() = default;
    virtual void FileDelivered(const TDeliveredFile& file) = 0;
    virtual void ConnectionEnded(const TEndedConnection& connection) = 0;
    // detail: the refused address or path.
    virtual void Refused(ERecvRefusal reason, const std::string& sender, const std::string& detail) = 0;
};

struct TRecvStats {
    TCounter wireBytes;  // every byte read from upload connections
    TCounter fileBytes;  // file data written into received files
    TCounter files;      // files closed and confirmed
    TCounter accepted;   // connections taken in
    TCounter closed;     // connections ended (for any reason)
    TCounter refused[4]; // by ERecvRefusal
    // Set before the engine starts; called on engine threads, so it must not block long.
    IRecvEvents* events = nullptr;

    void Refuse(ERecvRefusal reason, const std::string& sender, const std::string& detail) {
        refused[static_cast<int>(reason)].Add();
        if (events) events->Refused(reason, sender, detail);
    }
};

// One connection as the status page lists it.
struct TConnectionRow {
    std::uint64_t id = 0;
    std::string sender;
    std::string folder;
    std::string file;             // the file being written, "" between files
    std::uint64_t fileBytes = 0;  // of that file, including what it held before an append
    std::uint64_t totalBytes = 0; // file data of the connection
    std::uint64_t files = 0;      // files confirmed on it
    std::int64_t began = 0;       // wall clock, seconds
    bool served = false;          // a worker holds it this moment
};

// The folder both paths lie in (a path that is a folder of the other counts whole), in the
// separator style of the paths ("\" or "/"); "" when they share none.
std::string CommonFolder(const std::string& a, const std::string& b);
// The folder of a file's path; "" when it names none.
std::string FolderOf(const std::string& path);

} // namespace kastrel::server
