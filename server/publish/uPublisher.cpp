#include "server/publish/uPublisher.h"

#include "common/uLog.h"
#include "common/uLogSummary.h"
#include "common/uLogText.h"
#include "common/uPaths.h"
#include "server/http/uMimeTable.h"
#include "server/http/uStorageRoots.h"

#include <filesystem>
#include <stdexcept>
#include <strings.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace kastrel::server {

namespace {

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

TPublishedFile Refuse(std::string why) {
    TPublishedFile f;
    f.reason = std::move(why);
    return f;
}

} // namespace

std::vector<TPublishedFolder> ParsePublishedFolders(const std::string& text) {
    std::vector<TPublishedFolder> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find(';', pos);
        std::string entry = Trim(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        pos = end == std::string::npos ? text.size() + 1 : end + 1;
        if (entry.empty()) continue;
        size_t eq = entry.find('=');
        std::string name = eq == std::string::npos ? "" : Trim(entry.substr(0, eq));
        std::string folder = eq == std::string::npos ? "" : Trim(entry.substr(eq + 1));
        if (name.empty() || folder.empty() || name.find_first_of("/\\") != std::string::npos)
            throw std::invalid_argument("published folder \"" + entry + "\" is not name=path");
        out.push_back({name, folder});
    }
    return out;
}

TPublisherMap::TPublisherMap(const TStorageRoots* roots, std::vector<TPublishedFolder> folders)
    : FRoots(roots), FFolders(std::move(folders)) {}

TPublishedFile TPublisherMap::Resolve(const std::string& urlPath) const {
    if (urlPath.empty() || urlPath[0] != '/') return Refuse("not an absolute URL path");
    // A decoded NUL would end the name early at every C call ("a.txt%00.jpg" is "a.txt").
    for (unsigned char ch : urlPath)
        if (ch < 0x20 || ch == 0x7f) return Refuse("control character in the URL path");
    // "a.txt/" names a folder: a file is never served under it.
    if (urlPath.back() == '/') return Refuse("ends with \"/\"");
    size_t slash = urlPath.find('/', 1);
    std::string name = urlPath.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? "" : urlPath.substr(slash + 1);
    if (rest.empty()) return Refuse("no file named");
    // A "\" inside a name would become a separator in a Windows-form folder.
    if (rest.find('\\') != std::string::npos) return Refuse("backslash in the URL path");
    const TPublishedFolder* folder = nullptr;
    for (const auto& f : FFolders)
        if (::strcasecmp(f.name.c_str(), name.c_str()) == 0) folder = &f;
    if (!folder) return Refuse("no published folder " + name);
    if (!FRoots) return Refuse("no usable storage root");
    TStoragePath base = FRoots->Map(folder->folder);
    if (!base.ok) return Refuse(base.reason);
    TStoragePath p = FRoots->Map(JoinPath(folder->folder, rest));
    if (!p.ok) return Refuse(p.reason);
    // A symlink may lead only within its own published folder, not to another storage
    // folder: the resolved file must lie below the resolved folder. The resolved path is what
    // is opened, so a link swapped after this check is not followed.
    std::error_code ec;
    const fs::path realBase = fs::canonical(base.native, ec);
    if (ec) return Refuse("published folder " + folder->folder + " cannot be resolved: " + ec.message());
    const fs::path real = fs::canonical(p.native, ec);
    if (ec) return Refuse("no such file");
    auto b = realBase.begin();
    auto r = real.begin();
    for (; b != realBase.end(); ++b, ++r)
        if (r == real.end() || *r != *b)
            return Refuse("leads through a symlink out of published folder " + name);
    struct stat st {};
    if (::lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Refuse("no such file");
    TPublishedFile f;
    f.ok = true;
    f.native = real.string();
    return f;
}

TPublisher::TPublisher(TPublisherMap map, TAllowList allow, THttpServerOptions tuning)
    : FMap(std::move(map)), FAllow(std::move(allow)), FTuning(std::move(tuning)),
      FRefusals(std::make_unique<TLogSummary>([](const std::string& line) { WriteLog(line); })) {}

TPublisher::~TPublisher() {
    Stop();
}

bool TPublisher::Start(const std::string& host, int port) {
    Stop();
    THttpServerOptions o = FTuning;
    o.address = host;
    o.port = port;
    o.name = "Publisher";
    auto handler = [this](const THttpRequest& req, THttpResponse& res) {
        if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.SetHeader("Allow", "GET, HEAD");
            if (FServed) FServed(req, res.status, 0);
            return;
        }
        TPublishedFile f = FMap.Resolve(req.path);
        if (f.ok && ServeFile(req, f.native, MimeTypeOf(f.native), res)) {
            if (FServed) FServed(req, res.status, req.method == "HEAD" ? 0 : res.FileLength());
            return;
        }
        const std::string why = f.ok ? std::string("cannot be opened") : f.reason;
        FRefusals->Report("404 " + req.peerIP, "Publisher: " + LogText(req.path) + " from " + req.peerIP +
                                                   " not served: " + LogText(why));
        res.status = 404;
        res.SetHeader("Content-Type", "text/plain");
        res.body = "Not Found";
        if (FServed) FServed(req, res.status, 0);
    };
    auto accept = [this](const std::string& ip, std::string& refusal) {
        if (FAllow.Allows(ip)) return true;
        refusal = "Publisher: connection from " + ip + " refused: not in AllowFrom (" + FAllow.Text() + ")";
        return false;
    };
    auto server = std::make_unique<THttpServer>(o, handler, THttpServer::TOnWorker{}, accept);
    std::string error;
    if (!server->Start(&error)) {
        WriteLog(error);
        return false;
    }
    FPort = server->Port();
    FServer = std::move(server);
    return true;
}

void TPublisher::Stop() {
    if (FServer) FServer->Stop();
    FServer.reset();
}

} // namespace kastrel::server
