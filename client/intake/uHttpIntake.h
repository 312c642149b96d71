#pragma once
// The client's HTTP command port: "/AddCourse" and "/CheckProcessing". "/AddCourse" is handed
// to the main thread and waited for on a worker of the server, so the task list is only ever
// touched there; "/CheckProcessing" is answered at once from the snapshot of the rows that the
// main thread publishes, so a busy main thread does not delay it.
#include <functional>
#include <memory>
#include <string>

#include "client/intake/uCommandHost.h"
#include "client/intake/uMainThreadGate.h"
#include "client/intake/uProcessingSnapshot.h"
#include "common/uAllowFrom.h"
#include "common/uHttpServer.h"
#include "common/uLogSummary.h"
#include "common/uMetrics.h"

namespace kastrel::client {

class THttpIntake {
public:
    // Constructed and driven on the main thread; post queues a call there.
    // tuning: the server's limits and times (its address and port are set here).
    THttpIntake(ICommandHost& host, TMainThreadGate::TPost post, const TAllowList& allow, int codePage,
                THttpServerOptions tuning = DefaultTuning());
    ~THttpIntake(); // stops
    static THttpServerOptions DefaultTuning();

    // OpenHttpPort: stops the server and starts it on all IPv4 addresses of the port (0: a
    // free one). When it cannot listen, the log line and the balloon tell why and the server
    // stays stopped until the next call. quiet: a retry of the same port, which logs only
    // when it opens (the first failure said why).
    bool OpenHttpPort(int port, bool quiet = false);
    // The answer to one request as the server's workers give it, with no port open (the
    // fuzz target drives it). While stopped it uses a gate of its own, which the next
    // OpenHttpPort replaces; the caller's post must then run the call on the thread it owns.
    void Answer(const THttpRequest& req, THttpResponse& res);
    // Releases requests waiting on the main thread, then stops. Safe to call twice.
    void Stop();
    int Port() const { return FPort; } // the bound port, 0 while stopped
    // "/metrics": answered with render() (on the server's event thread, so it must only read
    // counters) to the callers of allow, and to nobody else; commands stay for AllowFrom.
    // Set before OpenHttpPort.
    void SetMetrics(std::function<std::string()> render, TAllowList allow);
    // Requests answered, by document and status.
    const THttpRequestCounts& Requests() const { return FRequests; }
    // Main thread: takes a new snapshot of the rows for "/CheckProcessing". The owner calls
    // it whenever the rows, the task in progress or its percentage change.
    void PublishRows();

private:
    void Serve(const THttpRequest& req, THttpResponse& res, TMainThreadGate& gate);
    // The document's name in the request counts.
    void ServeDocument(const THttpRequest& req, THttpResponse& res, TMainThreadGate& gate);
    std::string Text(const THttpRequest& req, const char* key) const;
    // False when the request came from a page of an untrusted site (403).
    bool AddCourse(const THttpRequest& req, TMainThreadGate& gate);
    std::string CheckProcessing(const THttpRequest& req);

    ICommandHost& FHost;
    TMainThreadGate::TPost FPost;
    TAllowList FAllow;
    int FCodePage;
    THttpServerOptions FTuning;
    TSnapshotHolder FRows;
    TLogSummary FRefusals; // unusable commands
    std::function<std::string()> FMetrics;
    TAllowList FMetricsAllow{""};
    THttpRequestCounts FRequests;
    // The gate goes before the server: closing it releases workers that wait on the main thread.
    std::shared_ptr<TMainThreadGate> FGate;
    std::unique_ptr<THttpServer> FServer;
    int FPort = 0;
};

// Why a request is cross-site ("" when it is not): an Origin or Referer header whose host is
// not trusted. A request with neither, as a CMS server sends it, is judged by its command.
std::string CrossSiteRefusal(const THttpRequest& req, const TTrustedHosts& trusted);

// Why a Path cannot become a task ("" when it can): empty, or holding a control character
// (a byte below 0x20, or 0x7F).
std::string UnusablePathReason(const std::string& path);

// "Expires" of every reply: two days before now, in the HTTP date form.
std::string HttpDateTwoDaysAgo();
// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(const std::string& s);

} // namespace kastrel::client
