#include "server/publish/uPublisher.h"

#include "common/uFileAnswer.h"
#include "common/uLog.h"
#include "common/uLogSummary.h"
#include "common/uLogText.h"
#include "common/uPaths.h"
#include "server/http/uMimeTable.h"
#include "server/http/uStorageRoots.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <linux/openat2.h>
#include <mutex>
#include <sched.h>
#include <stdexcept>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kastrel::server {

namespace {

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

unsigned UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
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

struct TPublisherMap::TOpenFolders {
    struct TEntry {
        std::string native; // the folder's storage path, as checked
        dev_t dev = 0;
        ino_t ino = 0;
        TFileHandle dir; // O_PATH
    };
    std::mutex lock;
    // One per published folder, in order; null until checked. Shared, so that a request copies
    // a pointer under the lock rather than the path.
    std::vector<std::shared_ptr<const TEntry>> entries;
};

TPublisherMap::TPublisherMap(const TStorageRoots* roots, std::vector<TPublishedFolder> folders)
    : FRoots(roots), FFolders(std::move(folders)), FOpen(std::make_shared<TOpenFolders>()) {
    FOpen->entries.resize(FFolders.size());
}

namespace {

// The common case in a few system calls: the kernel opens rest below the published folder
// and refuses any step out of it ("..", a link leading elsewhere). A file opened so is inside
// by construction, and the descriptor is what gets served. Not ok with no reason: this way
// cannot tell (an absolute link, say, or a kernel without openat2), the full check decides.
TPublishedFile OpenBeneath(int dir, const std::string& folder, const std::string& rest) {
    TPublishedFile f;
    for (size_t b = 0; b <= rest.size();) {
        size_t e = rest.find('/', b);
        if (e == std::string::npos) e = rest.size();
        std::string_view c(rest.data() + b, e - b);
        if (c.empty() || c == "." || c == "..") return Refuse("\"" + std::string(c) + "\" component");
        b = e + 1;
    }
    open_how how{};
    // Non-blocking: a FIFO put in the folder must not hold the event thread.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    TFileHandle file(static_cast<int>(::syscall(SYS_openat2, dir, rest.c_str(), &how, sizeof how)));
    if (!file.IsOpen()) {
        if (errno == ENOENT || errno == ENOTDIR) return Refuse("no such file");
        return f;
    }
    struct stat st {};
    if (::fstat(file.Fd(), &st) != 0 || !S_ISREG(st.st_mode)) return Refuse("no such file");
    f.ok = true;
    f.native = folder + "/" + rest;
    f.file = std::move(file);
    f.stamp = {static_cast<std::uint64_t>(st.st_size), st.st_mtime};
    return f;
}

} // namespace

TPublishedFile TPublisherMap::OpenInFolder(size_t index, const std::string& rest) const {
    std::shared_ptr<const TOpenFolders::TEntry> held;
    {
        std::lock_guard lock(FOpen->lock);
        held = FOpen->entries[index];
    }
    // Still the directory that was checked (a symlink or another folder put in its place is not).
    struct stat st {};
    bool same = held && ::lstat(held->native.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                st.st_dev == held->dev && st.st_ino == held->ino;
    if (!same) {
        TStoragePath base = FRoots->Map(FFolders[index].folder);
        if (!base.ok) return Refuse(base.reason);
        auto entry = std::make_shared<TOpenFolders::TEntry>();
        entry->native = base.native;
        entry->dir = TFileHandle(::open(base.native.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat opened {};
        if (!entry->dir.IsOpen() || ::fstat(entry->dir.Fd(), &opened) != 0) return {};
        entry->dev = opened.st_dev;
        entry->ino = opened.st_ino;
        // Held only when the path still names the directory opened (no swap during the check).
        if (::lstat(base.native.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == opened.st_dev &&
            st.st_ino == opened.st_ino) {
            std::lock_guard lock(FOpen->lock);
            FOpen->entries[index] = entry;
        }
        held = std::move(entry);
    }
    return OpenBeneath(held->dir.Fd(), held->native, rest);
}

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
    TPublishedFile quick = OpenInFolder(static_cast<size_t>(folder - FFolders.data()), rest);
    if (quick.ok || !quick.reason.empty()) return quick;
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
    // Many editing PCs fetch a course's small files at once before a lesson: an event thread
    // per core this process may run on, as web servers run a worker per core, up to four.
    // More threads than cores only take turns, each with fewer events per wake-up.
    o.eventThreads = std::clamp(UsableCores(), 2u, 4u);
    auto handler = [this](const THttpRequest& req, THttpResponse& res) {
        if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.SetHeader("Allow", "GET, HEAD");
            if (FServed) FServed(req, res.status, 0);
            return;
        }
        TPublishedFile f = FMap.Resolve(req.path);
        bool served = false;
        if (f.ok && f.file.IsOpen())
            served = ServeOpenFile(req, f.file.Release(), f.stamp, MimeTypeOf(f.native), res);
        else if (f.ok)
            served = ServeFile(req, f.native, MimeTypeOf(f.native), res);
        if (served) {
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
    auto server = std::make_unique<TEventHttpServer>(o, handler, accept);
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
