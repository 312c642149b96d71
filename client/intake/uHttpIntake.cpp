/*
 * Answers HTTP requests on the server's threads while the task list stays with the main thread.
 * Serve wraps ServeDocument, which judges the caller's address, picks the document and fills the
 * response; Serve then counts the result. AddCourse crosses to the main thread through the gate
 * and waits for its outcome, whereas CheckProcessing reads the snapshot last put into FRows.
 * OpenHttpPort begins with Stop, so at most one server and its gate are in use.
 */
#include "client/intake/uHttpIntake.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "client/intake/uCommandDispatcher.h"
#include "common/platform/uTime.h"
#include "common/uCodePage.h"
#include "common/uLog.h"
#include "common/uLogText.h"

namespace kastrel::client {

namespace {

// Thrown when the gate no longer takes calls. ServeDocument catches it as a std::exception, logs
// it and answers 404.
class TRetInfoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Case is ignored, so "/addcourse" matches. Equal sizes are required first, which rules out
// "/AddCourseX" and keeps the comparison inside both strings.
bool IsDocument(const std::string& document, const std::string& name) {
    return document.size() == name.size() && strncasecmp(document.data(), name.data(), name.size()) == 0;
}

} // namespace

std::string HttpDateTwoDaysAgo() {
    // Indexed by tm_wday and tm_mon, which count from 0 for Sunday and January, so the order of
    // the names must stay.
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = std::time(nullptr) - 2 * 24 * 3600;
    const std::tm tm = UtcTimeOf(t);
    // Built by hand: strftime would follow the process locale, which Qt sets from the system.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Each lead byte sets n, the number of continuation bytes, and the first bits of the code point;
// each continuation byte adds six more. E4 B8 AD starts with 4, grows to 0x138 and ends as 0x4E2D.
// An empty string is valid.
bool IsValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        unsigned cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte and its n followers must all be there: E4 B8 at the end leaves 2 bytes
        // where 3 are needed.
        if (s.size() - i <= n) return false;
        for (size_t k = 1; k <= n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Well-shaped bytes can still be wrong. E0 80 80 spells 0 in three bytes, ED A0 80 gives
        // the surrogate 0xD800, and F4 90 80 80 gives 0x110000, beyond the last code point.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

THttpServerOptions THttpIntake::DefaultTuning() {
    THttpServerOptions o;
    o.name = "Client HTTP";
    o.eventThreads = 2;
    o.workerThreads = 4;                         // "/AddCourse" waits on the main thread there
    o.workerDeadline = std::chrono::seconds(30); // a main thread stuck longer: 503
    return o;
}

namespace {
bool HasControlCharacter(const std::string& text) {
    // The unsigned type matters: as signed char, every byte from 0x80 up would be below 0x20, and
    // a Path with Chinese text would be refused.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}
} // namespace

std::string UnusablePathReason(const std::string& path) {
    if (path.empty()) return "Path is empty";
    if (HasControlCharacter(path)) return "Path holds control characters";
    return "";
}

// Every header that is present must pass, so a trusted Origin does not make up for an untrusted
// Referer.
std::string CrossSiteRefusal(const THttpRequest& req, const TTrustedHosts& trusted) {
    for (const char* name : {"Origin", "Referer"}) {
        const std::string value = req.Header(name);
        if (value.empty()) continue;
        // An opaque origin ("null", a file page) names no host and is no trusted site either.
        const std::string host = TTrustedHosts::HostOfUrl(value);
        const std::string reason = trusted.Refusal(host);
        if (!reason.empty()) return std::string(name) + " " + value + " not trusted: " + reason;
    }
    return "";
}

// FRefusals reads the interval from FTuning because the parameter has been moved from by then.
// This relies on FTuning being declared before FRefusals in the class.
THttpIntake::THttpIntake(ICommandHost& host, TMainThreadGate::TPost post, const TAllowList& allow,
                         int codePage, THttpServerOptions tuning)
    : FHost(host), FPost(std::move(post)), FAllow(allow), FCodePage(codePage), FTuning(std::move(tuning)),
      FRefusals([](const std::string& line) { WriteLog(line); }, FTuning.summaryIntervalMs) {}

THttpIntake::~THttpIntake() {
    Stop();
}

void THttpIntake::Stop() {
    // Waiters are released before the server joins its workers: they wait on this thread.
    if (FGate) FGate->Close();
    if (FServer) FServer->Stop();
    // The server goes before the gate because its handler holds a plain pointer to the gate.
    FServer.reset();
    FGate.reset();
    FRefusals.Flush(true);
    FPort = 0;
}

void THttpIntake::PublishRows() {
    FRows.Publish(std::make_shared<TProcessingSnapshot>(FHost));
}

bool THttpIntake::OpenHttpPort(int port, bool quiet) {
    Stop();
    // Published before the server starts, so that the first "/CheckProcessing" finds a snapshot.
    PublishRows();
    // Gate and server stay local until the start succeeds. After a failure the members remain as
    // Stop left them, with port 0, and the server, declared later, is destroyed before the gate it
    // points to.
    auto gate = std::make_shared<TMainThreadGate>(FPost);
    THttpServerOptions o = FTuning;
    o.address = "0.0.0.0";
    o.port = port;
    auto server = std::make_unique<THttpServer>(
        o, [this, g = gate.get()](const THttpRequest& req, THttpResponse& res) { Serve(req, res, *g); },
        // Only "/AddCourse" waits on the main thread; the rest is answered on the event threads.
        [](const THttpRequest& req) { return IsDocument(req.path, "/AddCourse"); },
        [this](const std::string& ip, std::string& refusal) {
            // A caller allowed for either purpose may connect; ServeDocument then separates the
            // metrics from the commands.
            if (FAllow.Allows(ip) || (FMetrics && FMetricsAllow.Allows(ip))) return true;
            refusal = "HTTP command refused, sender not in AllowFrom: " + ip;
            return false;
        });
    std::string error;
    if (!server->Start(&error)) {
        if (quiet) return false;
        WriteLog("Client HTTPPort Open Fail");
        WriteLog(error);
        char text[128];
        std::snprintf(text, sizeof text, "Http端口：%d打开失败", port);
        FHost.ShowBalloon(text);
        return false;
    }
    FGate = std::move(gate);
    FServer = std::move(server);
    FPort = FServer->Port();
    if (quiet) WriteLog("HTTP command port " + std::to_string(FPort) + " open");
    return true;
}

void THttpIntake::Answer(const THttpRequest& req, THttpResponse& res) {
    if (!FGate) {
        PublishRows();
        FGate = std::make_shared<TMainThreadGate>(FPost);
    }
    Serve(req, res, *FGate);
}

std::string THttpIntake::Text(const THttpRequest& req, const char* key) const {
    std::string v = req.Param(key);
    return FCodePage == CP_UTF8_DEFAULT ? v : CodePageToUtf8(v, FCodePage);
}

bool THttpIntake::AddCourse(const THttpRequest& req, TMainThreadGate& gate) {
    TTaskRecord q;
    // CourseName comes as UTF-8 whatever the code page; the rest in the code page.
    for (const auto& key : TTaskRecord::ADD_COURSE)
        if (key != "CourseName") *q.Field(key) = Text(req, key.c_str());
    q.CourseName = req.Param("CourseName");
    // A malformed name costs only the name: the course is still added, with an empty one.
    if (!IsValidUtf8(q.CourseName)) q.CourseName.clear();
    const std::string params = BuildAddCourseParams(q);
    // Checked on the bytes as sent: no code page has a control character inside another one.
    std::string reason = UnusablePathReason(req.Param("Path"));
    // Nor any other value: a NUL or line end in one would make the stored task read back with
    // another (or no) Path.
    for (const auto& key : TTaskRecord::ADD_COURSE)
        if (reason.empty() && key != "Path" && HasControlCharacter(req.Param(key)))
            reason = key + " holds control characters";
    // The hosts are judged on the main thread, where the settings they are read from live.
    std::string crossSite;
    if (!gate.Call([&] {
            // Judged even when a reason has already been found, so a cross-site request gets its
            // 403 whatever else is wrong with it.
            crossSite = CrossSiteRefusal(req, FHost.Trusted());
            if (!crossSite.empty() || !reason.empty()) return;
            reason = UploadCommandRefusal(params, FHost.Trusted());
            if (!reason.empty()) return;
            FHost.AddUploadTask(params);
            // Flushed before the call returns, so the task file is written before the caller has
            // its answer.
            FHost.FlushTaskFile();
            // The snapshot is taken in the same turn, so a "/CheckProcessing" after this reply
            // sees the row.
            PublishRows();
        }))
        throw TRetInfoError("client is shutting down");
    if (!crossSite.empty()) {
        FRefusals.Report("cross-site " + req.peerIP, "HTTP command /AddCourse from " + req.peerIP +
                                                         " refused (403): " + LogText(crossSite));
        return false;
    }
    // Such a command still returns true: the caller gets 200 with an empty body, and the cause
    // goes to the log.
    if (!reason.empty())
        FRefusals.Report(reason + " " + req.peerIP,
                         "HTTP command /AddCourse from " + req.peerIP + " not added: " + LogText(reason));
    return true;
}

std::string THttpIntake::CheckProcessing(const THttpRequest& req) {
    // Converted in the same way as the values in AddCourse, so an ID sent in the code page can
    // match the stored text.
    std::string v = Text(req, "Processing");
    return CheckProcessingReply(*FRows.Latest(), v);
}

// The server's threads read both members without a lock, which is why they must be in place before
// the port opens.
void THttpIntake::SetMetrics(std::function<std::string()> render, TAllowList allow) {
    FMetrics = std::move(render);
    FMetricsAllow = std::move(allow);
}

// Counted after the answer, when the status is known. Unknown paths share the label "other", so
// callers cannot make the set of labels grow.
void THttpIntake::Serve(const THttpRequest& req, THttpResponse& res, TMainThreadGate& gate) {
    ServeDocument(req, res, gate);
    const char* label = "other";
    for (const char* d : {"/AddCourse", "/CheckProcessing", "/metrics"})
        if (IsDocument(req.path, d)) label = d;
    FRequests.Count(label, res.status);
}

void THttpIntake::ServeDocument(const THttpRequest& req, THttpResponse& res, TMainThreadGate& gate) {
    res.SetHeader("Pragma", "no-cache");
    res.SetHeader("Cache-Control", "no-cache, must-revalidate");
    res.SetHeader("Expires", HttpDateTwoDaysAgo());
    res.SetHeader("Content-Type", "text/html");
    const std::string& document = req.path;
    const std::string notFound = "The requested URL " + document + " RetInfo.";
    // With no render function set, the request falls through to the command checks and ends as an
    // unknown document.
    if (FMetrics && IsDocument(document, "/metrics")) {
        if (!FMetricsAllow.Allows(req.peerIP)) {
            FRefusals.Report("metrics " + req.peerIP, "HTTP /metrics from " + req.peerIP +
                                                          " refused: not in StatusAllowFrom (" +
                                                          FMetricsAllow.Text() + ")");
            res.status = 403;
            res.body = "Forbidden";
            return;
        }
        res.SetHeader("Content-Type", TMetricsText::CONTENT_TYPE);
        res.status = 200;
        res.body = FMetrics();
        return;
    }
    // A caller let in for the metrics alone commands nothing.
    if (!FAllow.Allows(req.peerIP)) {
        FRefusals.Report("caller " + req.peerIP, "HTTP " + LogText(document) + " from " + req.peerIP +
                                                     " refused: not in AllowFrom (" + FAllow.Text() + ")");
        res.status = 403;
        res.body = "Forbidden";
        return;
    }
    try {
        std::string body;
        if (IsDocument(document, "/AddCourse")) {
            if (!AddCourse(req, gate)) {
                res.status = 403;
                res.body = "Forbidden";
                return;
            }
        } else if (IsDocument(document, "/CheckProcessing")) {
            body = CheckProcessing(req);
        } else {
            res.status = 404;
            res.body = notFound;
            return;
        }
        res.status = 200;
        res.body = body;
    } catch (const std::exception& e) {
        WriteLog("Http RetInfo:" + LogText(document) + "=" + LogText(e.what()));
        res.status = 404;
        res.body = notFound;
    }
}

} // namespace kastrel::client
