/*
 * Puts one set of access rules in front of the registered commands, the pages and the stored
 * files. Start builds a THttpServer whose handler turns each request into a THttpRequestInfo,
 * calls Answer, and puts the result or the file into the response. Answer looks for a page first,
 * then for a file named by "Path", and last hands the request to Dispatch. The command and page
 * lists are read on the server's threads without a lock, so they must be complete before Start.
 * Refused callers and bare file requests are logged through FRefusals.
 */
#include "server/http/uHttpService.h"

#include "common/uFileAnswer.h"
#include "common/uHttpServer.h"
#include "common/uLog.h"
#include "common/uLogSummary.h"
#include "common/uLogText.h"
#include "server/http/uMimeTable.h"
#include "server/http/uStorageRoots.h"

#include <chrono>
#include <ctime>
#include <strings.h>
#include <sys/stat.h>

namespace kastrel::server {

namespace {

// The sizes are compared first, so a prefix does not match ("/Check" is not "/CheckFile") and
// strncasecmp stays within both strings.
bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// An HTTP date two days back, so that no proxy or browser keeps a reply.
std::string ExpiredDate() {
    std::time_t t = std::time(nullptr) - 2 * 24 * 3600;
    std::tm tm{};
    // The reentrant form is needed because several threads may build headers at the same time.
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// stat follows symlinks, so a link to a regular file counts. A folder, a device or a failed stat
// gives false.
bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

std::string THttpRequestInfo::Param(const std::string& name) const {
    // The first match wins: with {"Path", "a"} and {"path", "b"} the result is "a". A parameter
    // with an empty value looks the same as a missing one.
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

// FTuning is declared before FRefusals, so it is already set when summaryIntervalMs is read; the
// tuning parameter has been moved from by then. storage is kept as a plain pointer and must
// outlive the service.
THttpCommandService::THttpCommandService(TAllowList httpAllowFrom, TAllowList uploadAllowFrom,
                                         const TStorageRoots* storage, THttpServerOptions tuning)
    : FHttpAllow(std::move(httpAllowFrom)), FUploadAllow(std::move(uploadAllowFrom)), FStorage(storage),
      FTuning(std::move(tuning)),
      FRefusals(std::make_unique<TLogSummary>([](const std::string& line) { WriteLog(line); },
                                              FTuning.summaryIntervalMs)) {}

THttpCommandService::~THttpCommandService() {
    // The server's callbacks use this object's lists and FRefusals, so it has to stop while those
    // members still exist.
    Stop();
}

void THttpCommandService::AddCommand(std::string document, THttpCommand command, TCommandTraits traits) {
    FCommands.push_back({std::move(document), std::move(command), traits});
}

// The result points into FCommands, and a later AddCommand may move the entries. When two
// registered names differ only in letter case, the first one is found and the second is not
// reached.
const THttpCommandService::TEntry* THttpCommandService::Find(const std::string& document) const {
    for (const auto& e : FCommands)
        if (SameText(e.document, document)) return &e;
    return nullptr;
}

void THttpCommandService::AddPage(std::string document, THttpPage page, TAllowList extraAllow) {
    FPages.push_back({std::move(document), std::move(page), std::move(extraAllow)});
}

const THttpCommandService::TPageEntry* THttpCommandService::FindPage(const std::string& document) const {
    for (const auto& p : FPages)
        if (SameText(p.document, document)) return &p;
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
        // If "/CheckFile" throws "disk error", the text is "/CheckFile=disk error". Because false
        // is returned, Answer sends its 404 body and this text goes to the log.
        reply = request.document + "=" + ex.what();
        WriteLog("Http RetInfo:" + LogText(reply));
        return false;
    }
}

// The document is not known yet when a connection arrives, so the pages' own lists count here too.
// A caller let in by a page's list still gets 403 from Answer for a document whose lists do not
// name it.
bool THttpCommandService::AcceptsPeer(const std::string& address) const {
    if (FHttpAllow.Allows(address) || FUploadAllow.Allows(address)) return true;
    for (const auto& p : FPages)
        if (p.allow.Allows(address)) return true;
    return false;
}

// "" stands for several cases: no "Path", no storage, a refused path, or a target that is not a
// regular file. Answer then carries on as if no file had been asked for.
std::string THttpCommandService::FileOf(const THttpRequestInfo& request) const {
    std::string path = request.Param("Path");
    if (path.empty() || !FStorage) return "";
    TStoragePath p = FStorage->Map(path);
    if (!p.ok) {
        // A command that takes "Path" logs its own refusal; only a bare file request is logged here.
        if (!Find(request.document))
            FRefusals->Report("file " + request.remoteIP + " " + p.reason,
                              "HTTP file " + LogText(path) + " refused: " + p.reason);
        return "";
    }
    return IsRegularFile(p.native) ? p.native : "";
}

THttpAnswer THttpCommandService::Answer(const THttpRequestInfo& request) const {
    THttpAnswer a;
    const TPageEntry* page = FindPage(request.document);
    // For a caller in HttpAllowFrom, a "Path" that names an existing file wins over a page of the
    // same document name. A caller known only to the page's list stays with the page and gets no
    // file.
    if (page && !FileOf(request).empty() && FHttpAllow.Allows(request.remoteIP)) page = nullptr;
    if (page) {
        a.label = page->document;
        if (!FHttpAllow.Allows(request.remoteIP) && !page->allow.Allows(request.remoteIP)) {
            FRefusals->Report("caller " + request.remoteIP,
                              "HTTP request " + page->document + " from " + request.remoteIP +
                                  " refused: not in HttpAllowFrom (" + FHttpAllow.Text() +
                                  ") or StatusAllowFrom (" + page->allow.Text() + ")");
            a.status = 403;
            a.body = "Forbidden";
            return a;
        }
        a.status = 200;
        page->page(request, a);
        return a;
    }
    // The label takes the registered spelling, so "/checkfile" and "/CheckFile" are counted
    // together, and an unknown document stays "other".
    if (const TEntry* e = Find(request.document)) a.label = e->document;
    // A caller outside HttpAllowFrom gets past this test only with an Upload command and an
    // address in FUploadAllow. The file branch is the else of the same test, so such a caller goes
    // straight to Dispatch even when "Path" names a file.
    if (!FHttpAllow.Allows(request.remoteIP)) {
        const TEntry* e = Find(request.document);
        bool uploadCommand = e && e->traits.caller == ECommandCaller::Upload;
        if (!uploadCommand || !FUploadAllow.Allows(request.remoteIP)) {
            FRefusals->Report("caller " + request.remoteIP,
                              "HTTP request " + LogText(request.document) + " from " + request.remoteIP +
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
        a.label = "file";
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
    // A second Start replaces the running server, and the old one has to let go of its port before
    // the new one opens it.
    Stop();
    THttpServerOptions o = FTuning;
    o.address = host;
    o.port = port;
    // The CMS is never locked out by a crowd of upload senders, which may call this port too.
    o.priorityPeer = [this](const std::string& ip) { return FHttpAllow.Allows(ip); };
    auto handler = [this](const THttpRequest& req, THttpResponse& res) {
        // Set before anything else, so that a file reply, which returns early below, carries these
        // headers too.
        for (const auto& [k, v] : NoCacheHeaders()) res.SetHeader(k, v);
        THttpRequestInfo info;
        info.document = req.path;
        info.remoteIP = req.peerIP;
        info.params = req.params;
        const auto began = std::chrono::steady_clock::now();
        // The lambda keeps its own copy of the flag's pointer and so does not refer back to req.
        info.cancelled = [flag = req.cancelled] { return flag->load(); };
        THttpAnswer a = Answer(info);
        // a is captured by reference: the observer gets the status as it stands at the call, not
        // as Answer left it.
        auto observe = [&] {
            if (FObserver)
                FObserver(info, a,
                          std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - began));
        };
        // The file is sent from its descriptor, in ranges when asked: recordings are several GiB.
        if (!a.filePath.empty() && ServeFile(req, a.filePath, a.contentType, res)) {
            // ServeFile decides the real status, for example for a range, so the observer is given
            // that one and not the 200 from Answer.
            a.status = res.status;
            return observe();
        }
        if (!a.filePath.empty()) { // it went away or cannot be read since the check
            a.status = 404;
            a.body = NotFoundBody(info.document);
            // Otherwise the 404 text would go out under the file's type, such as video/mp4; an
            // empty type becomes text/html below.
            a.contentType.clear();
        }
        // Has to come before the body is moved into res, or the observer would see an emptied
        // answer.
        observe();
        for (const auto& [k, v] : a.headers) res.SetHeader(k, v);
        res.status = a.status;
        res.SetHeader("Content-Type", a.contentType.empty() ? "text/html" : a.contentType);
        res.body = std::move(a.body);
    };
    // Without parameters no command runs (404); anything else may run a command or open a
    // file, and a page reads the file system (free space of the roots).
    auto onWorker = [this](const THttpRequest& req) { return !req.params.empty() || FindPage(req.path); };
    auto accept = [this](const std::string& ip, std::string& refusal) {
        if (AcceptsPeer(ip)) return true;
        refusal = "HTTP connection from " + ip + " refused: not in HttpAllowFrom or AllowFrom (" +
                  FHttpAllow.Text() + "; " + FUploadAllow.Text() + ")";
        return false;
    };
    // Held in a local until it has started: after a failure FServer stays empty, FPort stays 0 and
    // Active() is false.
    auto server = std::make_unique<THttpServer>(o, handler, onWorker, accept);
    std::string error;
    if (!server->Start(&error)) {
        WriteLog("HTTP command service not started: " + error);
        return false;
    }
    FPort = server->Port();
    FServer = std::move(server);
    return true;
}

// Also works when no server was started, and may be called again. The port goes back to 0, so
// Port() does not name one that is closed.
void THttpCommandService::Stop() {
    if (FServer) FServer->Stop();
    FServer.reset();
    FPort = 0;
}

bool THttpCommandService::Active() const {
    return FServer && FServer->Running();
}

} // namespace kastrel::server
