#include "server/uHttpService.h"

#include "common/uLog.h"
#include "server/uMimeTable.h"
#include "server/uStorageRoots.h"

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <httplib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kastrel::server {

namespace {

bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// An HTTP date two days back, so that no proxy or browser keeps a reply.
std::string ExpiredDate() {
    std::time_t t = std::time(nullptr) - 2 * 24 * 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

std::string THttpRequestInfo::Param(const std::string& name) const {
    for (const auto& [k, v] : params)
        if (SameText(k, name)) return v;
    return "";
}

THttpCommandService::THttpCommandService(TAllowList httpAllowFrom, TAllowList uploadAllowFrom,
                                         const TStorageRoots* storage)
    : FHttpAllow(std::move(httpAllowFrom)), FUploadAllow(std::move(uploadAllowFrom)), FStorage(storage) {}

THttpCommandService::~THttpCommandService() {
    Stop();
}

void THttpCommandService::AddCommand(std::string document, THttpCommand command, TCommandTraits traits) {
    FCommands.push_back({std::move(document), std::move(command), traits});
}

const THttpCommandService::TEntry* THttpCommandService::Find(const std::string& document) const {
    for (const auto& e : FCommands)
        if (SameText(e.document, document)) return &e;
    return nullptr;
}

const TCommandTraits* THttpCommandService::Traits(const std::string& document) const {
    const TEntry* e = Find(document);
    return e ? &e->traits : nullptr;
}

std::string THttpCommandService::NotFoundBody(const std::string& document) {
    return "The requested URL " + document + " RetInfo.";
}

std::vector<std::pair<std::string, std::string>> THttpCommandService::NoCacheHeaders() {
    return {
        {"Pragma", "no-cache"}, {"Expires", ExpiredDate()}, {"Cache-control", "no-cache, must-revalidate"}};
}

bool THttpCommandService::Dispatch(const THttpRequestInfo& request, std::string& reply) const {
    if (request.params.empty()) return false;
    const TEntry* e = Find(request.document);
    if (!e) return false;
    try {
        e->command(request, reply);
        return true;
    } catch (const std::exception& ex) {
        reply = request.document + "=" + ex.what();
        WriteLog("Http RetInfo:" + reply);
        return false;
    }
}

bool THttpCommandService::AcceptsPeer(const std::string& address) const {
    return FHttpAllow.Allows(address) || FUploadAllow.Allows(address);
}

std::string THttpCommandService::FileOf(const THttpRequestInfo& request) const {
    std::string path = request.Param("Path");
    if (path.empty() || !FStorage) return "";
    TStoragePath p = FStorage->Map(path);
    if (!p.ok) {
        // A command that takes "Path" logs its own refusal; only a bare file request is logged here.
        if (!Find(request.document)) WriteLog("HTTP file " + path + " refused: " + p.reason);
        return "";
    }
    return IsRegularFile(p.native) ? p.native : "";
}

THttpAnswer THttpCommandService::Answer(const THttpRequestInfo& request) const {
    THttpAnswer a;
    if (!FHttpAllow.Allows(request.remoteIP)) {
        const TEntry* e = Find(request.document);
        bool uploadCommand = e && e->traits.caller == ECommandCaller::Upload;
        if (!uploadCommand || !FUploadAllow.Allows(request.remoteIP)) {
            WriteLog("HTTP request " + request.document + " from " + request.remoteIP +
                     " refused: not in HttpAllowFrom (" + FHttpAllow.Text() +
                     "); the CMS's address belongs in [Security] HttpAllowFrom");
            a.status = 403;
            a.body = "Forbidden";
            return a;
        }
    } else if (std::string file = FileOf(request); !file.empty()) {
        // The file branch comes before every command, whatever the document names.
        a.status = 200;
        a.filePath = file;
        a.contentType = MimeTypeOf(file);
        return a;
    }
    std::string reply;
    if (Dispatch(request, reply)) {
        a.status = 200;
        a.body = std::move(reply);
    } else {
        a.status = 404;
        a.body = NotFoundBody(request.document);
    }
    return a;
}

bool THttpCommandService::Start(const std::string& host, int port) {
    Stop();
    FServer = std::make_shared<httplib::Server>();
    // The library's default adds SO_REUSEPORT, which would let a second program share the
    // port silently instead of the start failing.
    FServer->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
    });
    FServer->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (AcceptsPeer(req.remote_addr)) return httplib::Server::HandlerResponse::Unhandled;
        WriteLog("HTTP request " + req.path + " from " + req.remote_addr +
                 " refused: not in HttpAllowFrom or AllowFrom (" + FHttpAllow.Text() + "; " +
                 FUploadAllow.Text() + ")");
        res.status = 403;
        return httplib::Server::HandlerResponse::Handled;
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        for (const auto& [k, v] : NoCacheHeaders()) res.set_header(k, v);
        THttpRequestInfo info;
        info.document = req.path;
        info.remoteIP = req.remote_addr;
        for (const auto& [k, v] : req.params) info.params.emplace_back(k, v);
        THttpAnswer a = Answer(info);
        res.status = a.status;
        if (a.filePath.empty()) {
            res.set_content(a.body, "text/html");
            return;
        }
        int fd = ::open(a.filePath.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0) ::close(fd);
            res.status = 404;
            res.set_content(NotFoundBody(info.document), "text/html");
            return;
        }
        // Read piece by piece from the descriptor: recordings are larger than memory.
        res.set_content_provider(
            static_cast<size_t>(st.st_size), a.contentType,
            [fd](size_t offset, size_t length, httplib::DataSink& sink) {
                char buf[65536];
                ssize_t n = ::pread(fd, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
                if (n <= 0) return false;
                return sink.write(buf, static_cast<size_t>(n));
            },
            [fd](bool) { ::close(fd); });
    };
    FServer->Get(".*", handler);
    FServer->Post(".*", handler);
    int bound = port == 0 ? FServer->bind_to_any_port(host) : (FServer->bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        FServer.reset();
        return false;
    }
    FPort = bound;
    FThread.Start(FServer);
    return true;
}

void THttpCommandService::Stop() {
    FThread.Stop();
    FServer.reset();
}

} // namespace kastrel::server
