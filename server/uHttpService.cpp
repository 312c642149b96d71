#include "server/uHttpService.h"

#include "common/uLog.h"

#include <chrono>
#include <ctime>
#include <httplib.h>
#include <strings.h>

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

} // namespace

std::string THttpRequestInfo::Param(const std::string& name) const {
    for (const auto& [k, v] : params)
        if (SameText(k, name)) return v;
    return "";
}

THttpCommandService::THttpCommandService(TAllowList allowFrom) : FAllow(std::move(allowFrom)) {}

THttpCommandService::~THttpCommandService() {
    Stop();
}

void THttpCommandService::AddCommand(std::string document, THttpCommand command) {
    FCommands.emplace_back(std::move(document), std::move(command));
}

std::string THttpCommandService::NotFoundBody(const std::string& document) {
    return "The requested URL " + document + " RetInfo.";
}

bool THttpCommandService::Dispatch(const THttpRequestInfo& request, std::string& reply) const {
    if (request.params.empty()) return false;
    for (const auto& [name, command] : FCommands) {
        if (!SameText(name, request.document)) continue;
        try {
            command(request, reply);
            return true;
        } catch (const std::exception& e) {
            reply = request.document + "=" + e.what();
            WriteLog("Http RetInfo:" + reply);
            return false;
        }
    }
    return false;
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
        if (FAllow.Allows(req.remote_addr)) return httplib::Server::HandlerResponse::Unhandled;
        WriteLog("HTTP request " + req.path + " from " + req.remote_addr + " refused: not in AllowFrom (" +
                 FAllow.Text() + ")");
        res.status = 403;
        return httplib::Server::HandlerResponse::Handled;
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Pragma", "no-cache");
        res.set_header("Expires", ExpiredDate());
        res.set_header("Cache-control", "no-cache, must-revalidate");
        THttpRequestInfo info;
        info.document = req.path;
        info.remoteIP = req.remote_addr;
        for (const auto& [k, v] : req.params) info.params.emplace_back(k, v);
        std::string reply;
        if (Dispatch(info, reply)) {
            res.status = 200;
            res.set_content(reply, "text/html");
        } else {
            res.status = 404;
            res.set_content(NotFoundBody(info.document), "text/html");
        }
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
