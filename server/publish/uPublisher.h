#pragma once
// Receptra's own read-only publisher of the storage folders: the web server from which
// downloading clients fetch a course's files ("http://<server>/<virtual folder>/<path>"). Each
// virtual folder name the CMS hands out maps to a folder inside the storage roots; nothing
// else is reachable, and nothing is ever written.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/uAllowFrom.h"
#include "common/uEventHttpServer.h"
#include "common/uFileAnswer.h"
#include "common/uFileHandle.h"
#include "common/uHttpServer.h"

namespace kastrel {
class TLogSummary;
}

namespace kastrel::server {

class TStorageRoots;

struct TPublishedFolder {
    std::string name;   // the virtual folder, matched without regard to letter case
    std::string folder; // a storage path, "D:\Store" or a POSIX path inside the roots
};

// "name=path;name=path" ([Publish] Folders). Throws std::invalid_argument naming the entry
// without a name or a path.
std::vector<TPublishedFolder> ParsePublishedFolders(const std::string& text);

struct TPublishedFile {
    bool ok = false;
    std::string native; // the file on this machine, when ok
    std::string reason; // why not, for the log
    TFileHandle file;   // when ok, often: the file already open for reading (serve this one)
    TFileStamp stamp;   // of file, when it is open
};

class TPublisherMap {
public:
    TPublisherMap(const TStorageRoots* roots, std::vector<TPublishedFolder> folders);
    // urlPath: the decoded path of the request, "/Courseware/CW1/images/b.png". Only an
    // existing regular file inside a published folder is ok.
    TPublishedFile Resolve(const std::string& urlPath) const;
    const std::vector<TPublishedFolder>& Folders() const { return FFolders; }

private:
    // The published folders held open once checked, so that a request costs no walk of the
    // storage path; one whose path stops leading to the same directory is checked again.
    struct TOpenFolders;
    // The file opened below the folder's held descriptor; not ok and no reason when only the
    // full check can tell.
    TPublishedFile OpenInFolder(size_t index, const std::string& rest) const;
    const TStorageRoots* FRoots;
    std::vector<TPublishedFolder> FFolders;
    std::shared_ptr<TOpenFolders> FOpen;
};

// The publisher's HTTP server: GET and HEAD of published files, single ranges (206, 416),
// nothing else. Connections are taken from the allow-list (the editing PCs download).
class TPublisher {
public:
    // tuning: the server's limits (address, port and name are the publisher's own).
    TPublisher(TPublisherMap map, TAllowList allow, THttpServerOptions tuning = {});
    ~TPublisher();
    TPublisher(const TPublisher&) = delete;
    TPublisher& operator=(const TPublisher&) = delete;

    // false, with the reason logged, when the port cannot be opened. port 0 takes a free one.
    bool Start(const std::string& host, int port);
    void Stop();
    int Port() const { return FPort; }
    // Sees each answered request (status, and the bytes of the body it was given); set
    // before Start. Called on the server's threads.
    using TServedHook = std::function<void(const THttpRequest& request, int status, std::uint64_t bytes)>;
    void OnServed(TServedHook hook) { FServed = std::move(hook); }

private:
    TPublisherMap FMap;
    TAllowList FAllow;
    THttpServerOptions FTuning;
    TServedHook FServed;
    std::unique_ptr<TLogSummary> FRefusals; // files not served, summarised per caller and reason
    std::unique_ptr<TEventHttpServer> FServer;
    int FPort = 0;
};

} // namespace kastrel::server
