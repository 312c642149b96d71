/*
 * Turns HTTP requests into command calls. The server admits a peer through FAllow and hands its
 * request to Serve, which sets the headers and asks Dispatch to run the first registered command
 * of that name; false from there becomes a 404. The server's callbacks hold this and read
 * FCommands and FAllow without a lock, so commands are registered before Start and the server is
 * stopped before the object goes.
 */
#include "server/uHttpService.h"

#include "common/uLog.h"

#include <chrono>
#include <ctime>
#include <strings.h>

namespace kastrel::server {

namespace {

bool SameText(const std::string& a, const std::string& b) {
    // The size test comes first because strncasecmp compares only a.size() characters: without it
    // "/Check" would match "/CheckFile".
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// An HTTP date two days back, so that no proxy or browser keeps a reply.
std::string ExpiredDate() {
    std::time_t t = std::time(nullptr) - 2 * 24 * 3600;
    std::tm tm{};
    // gmtime_r fills a local tm, so requests served at the same time share no buffer.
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

THttpServerOptions THttpCommandService::DefaultTuning() {
    THttpServerOptions o;
    o.name = "Receptra HTTP";
    o.eventThreads = 2;
    // Commands may take long (ranged fetches, packaging): they run on workers, so that the
    // event threads stay free and commands of different callers run at the same time.
    o.workerThreads = 8;
    o.workerDeadline = std::chrono::minutes(30);
    return o;
}

THttpCommandService::THttpCommandService(TAllowList allowFrom, THttpServerOptions tuning)
    : FAllow(std::move(allowFrom)), FTuning(std::move(tuning)) {}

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
    // The first entry that matches decides: a second registration under the same name is never
    // reached.
    for (const auto& [name, command] : FCommands) {
        if (!SameText(name, request.document)) continue;
        try {
            command(request, reply);
            return true;
        } catch (const std::exception& e) {
            // A failed command returns false like an unknown one, and Serve then answers 404 with
            // NotFoundBody; this text goes to the log.
            reply = request.document + "=" + e.what();
            WriteLog("Http RetInfo:" + reply);
            return false;
        }
    }
    return false;
}

void THttpCommandService::Serve(const THttpRequest& req, THttpResponse& res) const {
    res.SetHeader("Pragma", "no-cache");
    res.SetHeader("Expires", ExpiredDate());
    res.SetHeader("Cache-control", "no-cache, must-revalidate");
    res.SetHeader("Content-Type", "text/html");
    THttpRequestInfo info;
    info.document = req.path;
    info.remoteIP = req.peerIP;
    info.params = req.params;
    std::string reply;
    if (Dispatch(info, reply)) {
        res.status = 200;
        res.body = reply;
    } else {
        res.status = 404;
        res.body = NotFoundBody(info.document);
    }
}

bool THttpCommandService::Start(const std::string& host, int port) {
    // A second Start first ends the running server, so a failure below leaves the service stopped
    // with port 0.
    Stop();
    THttpServerOptions o = FTuning;
    o.address = host;
    o.port = port;
    auto server = std::make_unique<THttpServer>(
        o, [this](const THttpRequest& req, THttpResponse& res) { Serve(req, res); },
        // Without parameters nothing runs (404); anything else may run a command.
        [](const THttpRequest& req) { return !req.params.empty(); },
        [this](const std::string& ip, std::string& refusal) {
            if (FAllow.Allows(ip)) return true;
            refusal = "HTTP connection from " + ip + " refused: not in AllowFrom (" + FAllow.Text() + ")";
            return false;
        });
    std::string error;
    if (!server->Start(&error)) {
        WriteLog("HTTP command service not started: " + error);
        return false;
    }
    // Kept only once it runs; on failure the local pointer destroys it. The port is read back
    // because port 0 lets the system choose.
    FServer = std::move(server);
    FPort = FServer->Port();
    return true;
}

void THttpCommandService::Stop() {
    if (FServer) FServer->Stop();
    FServer.reset();
    FPort = 0;
}

} // namespace kastrel::server
