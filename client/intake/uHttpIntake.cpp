#include "client/intake/uHttpIntake.h"

#include <httplib.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "client/intake/uCommandDispatcher.h"
#include "common/uCodePage.h"
#include "common/uLog.h"

namespace kastrel::client {

namespace {

class TRetInfoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void SetCacheHeaders(httplib::Response& res) {
    res.set_header("Pragma", "no-cache");
    res.set_header("Cache-Control", "no-cache, must-revalidate");
    res.set_header("Expires", HttpDateTwoDaysAgo());
}

} // namespace

std::string HttpDateTwoDaysAgo() {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = std::time(nullptr) - 2 * 24 * 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Built by hand: strftime would follow the process locale, which Qt sets from the system.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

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
        if (s.size() - i <= n) return false;
        for (size_t k = 1; k <= n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

THttpIntake::THttpIntake(ICommandHost& host, TMainThreadGate::TPost post, const TAllowList& allow,
                         int codePage)
    : FHost(host), FPost(std::move(post)), FAllow(allow), FCodePage(codePage) {}

THttpIntake::~THttpIntake() {
    Stop();
}

void THttpIntake::Stop() {
    // Waiters are released before the server joins its threads: they wait on this thread.
    if (FGate) FGate->Close();
    FThread.Stop();
    FServer.reset();
    FGate.reset();
    FPort = 0;
}

bool THttpIntake::OpenHttpPort(int port) {
    Stop();
    auto server = std::make_shared<httplib::Server>();
    auto gate = std::make_shared<TMainThreadGate>(FPost);
    // Without SO_REUSEPORT (the library's default sets it) a port already taken fails to
    // open instead of being shared with the other listener.
    server->set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server->set_pre_routing_handler(
        [this, g = gate.get()](const httplib::Request& req, httplib::Response& res) {
            Serve(req, res, *g);
            return httplib::Server::HandlerResponse::Handled;
        });
    int bound =
        port == 0 ? server->bind_to_any_port("0.0.0.0") : (server->bind_to_port("0.0.0.0", port) ? port : -1);
    if (bound <= 0) {
        WriteLog("Client HTTPPort Open Fail");
        char text[128];
        std::snprintf(text, sizeof text, "Http端口：%d打开失败", port);
        FHost.ShowBalloon(text);
        return false;
    }
    FServer = std::move(server);
    FGate = std::move(gate);
    FPort = bound;
    FThread.Start(FServer);
    return true;
}

std::string THttpIntake::QueryValue(const httplib::Request& req, const std::string& key) const {
    for (const auto& [name, value] : req.params)
        if (strcasecmp(name.c_str(), key.c_str()) == 0) return value;
    return "";
}

std::string THttpIntake::AddCourse(const httplib::Request& req, TMainThreadGate& gate) {
    auto text = [&](const char* key) {
        std::string v = QueryValue(req, key);
        return FCodePage == CP_UTF8_DEFAULT ? v : CodePageToUtf8(v, FCodePage);
    };
    TAddCourseQuery q;
    q.RoomName = text("RoomName");
    q.IP = text("IP");
    q.Port = text("Port");
    q.Path = text("Path");
    q.ArrangeDate = text("ArrangeDate");
    q.StartTime = text("StartTime");
    q.StopTime = text("StopTime");
    q.RoomID = text("RoomID");
    q.IsDelete = text("IsDelete");
    q.ScheduleID = text("ScheduleID");
    q.ProcessingID = text("ProcessingID");
    q.CourseName = QueryValue(req, "CourseName");
    if (!IsValidUtf8(q.CourseName)) q.CourseName.clear();
    std::string params = BuildAddCourseParams(q);
    if (!gate.Call([&] { FHost.AddUploadTask(params); })) throw TRetInfoError("client is shutting down");
    return "";
}

std::string THttpIntake::CheckProcessing(const httplib::Request& req, TMainThreadGate& gate) {
    std::string v = QueryValue(req, "Processing");
    if (FCodePage != CP_UTF8_DEFAULT) v = CodePageToUtf8(v, FCodePage);
    std::string body;
    if (!gate.Call([&] { body = CheckProcessingReply(FHost, v); }))
        throw TRetInfoError("client is shutting down");
    return body;
}

void THttpIntake::Serve(const httplib::Request& req, httplib::Response& res, TMainThreadGate& gate) {
    SetCacheHeaders(res);
    const std::string& document = req.path;
    if (!FAllow.Allows(req.remote_addr)) {
        WriteLog("HTTP command refused, sender not in AllowFrom: " + req.remote_addr + " " + document);
        res.status = 403;
        res.set_content("Forbidden", "text/html");
        return;
    }
    const std::string notFound = "The requested URL " + document + " RetInfo.";
    try {
        std::string body;
        if (strcasecmp(document.c_str(), "/AddCourse") == 0) {
            body = AddCourse(req, gate);
        } else if (strcasecmp(document.c_str(), "/CheckProcessing") == 0) {
            body = CheckProcessing(req, gate);
        } else {
            res.status = 404;
            res.set_content(notFound, "text/html");
            return;
        }
        res.status = 200;
        res.set_content(body, "text/html");
    } catch (const std::exception& e) {
        WriteLog("Http RetInfo:" + document + "=" + e.what());
        res.status = 404;
        res.set_content(notFound, "text/html");
    }
}

} // namespace kastrel::client
