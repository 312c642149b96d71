/*
 * Connects the status texts to the HTTP service. AddStatusPages registers two fixed documents and
 * two that are built anew for each request; StatusObserver returns a callback that sees each
 * finished answer and feeds the request counts and the board. What the callback records is what
 * later requests for the JSON and the metrics report.
 */
#include "server/status/uStatusService.h"

#include "server/status/uStatusBoard.h"
#include "server/status/uStatusPage.h"

#include <ctime>

namespace kastrel::server {

namespace {
std::int64_t WallNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// What a /DisposeMp4 reply says: the duration in ms, "-1" no video, "-2" no still picture.
std::string PackagingOutcome(const THttpAnswer& a) {
    if (a.status != 200) return "failed";
    if (a.body == "-1") return "no_video";
    if (a.body == "-2") return "no_picture";
    // The test for empty is needed because an empty body has no non-digit either and would pass as
    // ok. "81500" is ok, "12a" and "-3" are failed.
    if (!a.body.empty() && a.body.find_first_not_of("0123456789") == std::string::npos) return "ok";
    return "failed";
}
} // namespace

void AddStatusPages(THttpCommandService& http, std::function<TStatusSources()> sources,
                    TAllowList statusAllow) {
    auto page = [](std::string body, const char* type) {
        // The handler owns its copy of the body, but type is kept as a bare pointer, so it must be
        // a string literal or otherwise outlive the service.
        return [body = std::move(body), type](const THttpRequestInfo&, THttpAnswer& a) {
            a.body = body;
            a.contentType = type;
            a.headers = {{"Content-Security-Policy", StatusPagePolicy()},
                         {"X-Content-Type-Options", "nosniff"}};
        };
    };
    http.AddPage("/status", page(StatusPageHtml(), "text/html; charset=utf-8"), statusAllow);
    http.AddPage("/status.js", page(StatusPageScript(), "text/javascript; charset=utf-8"), statusAllow);
    http.AddPage(
        "/status.json",
        [sources](const THttpRequestInfo&, THttpAnswer& a) {
            // The temporary from sources() lives until this statement ends, so its hold keeps the
            // objects alive while the text is built.
            a.body = StatusJson(sources(), WallNow());
            a.contentType = "application/json";
            a.headers = {{"X-Content-Type-Options", "nosniff"}};
        },
        statusAllow);
    http.AddPage(
        "/metrics",
        [sources](const THttpRequestInfo&, THttpAnswer& a) {
            a.body = ServerMetrics(sources(), WallNow());
            a.contentType = TMetricsText::CONTENT_TYPE;
        },
        statusAllow);
}

// Board and counts are captured by reference, so both must outlive the returned observer.
THttpAnswerObserver StatusObserver(TStatusBoard& board, THttpRequestCounts& counts) {
    return
        [&board, &counts](const THttpRequestInfo& r, const THttpAnswer& a, std::chrono::milliseconds took) {
            counts.Count(a.label, a.status);
            if (a.status == 403) board.HttpRefused(r.remoteIP, r.document);
            if (a.label == "/DisposeMp4") {
                TPackagingEvent e;
                e.kind = "package";
                e.subject = r.Param("FilePath");
                e.outcome = PackagingOutcome(a);
                // A failed request lists its HTTP status in place of the body, such as "500".
                e.reply = a.status == 200 ? a.body : std::to_string(a.status);
                e.tookMs = took.count();
                board.Packaging(std::move(e));
            } else if (a.label == "/ConvetMp4" && a.status == 200) {
                TPackagingEvent e;
                e.kind = "transcode";
                e.subject = r.Param("OnlyID");
                // Only the body "0", which StartJob returns for a started job, counts as started.
                e.outcome = a.body == "0" ? "started" : "refused";
                e.reply = a.body;
                e.tookMs = took.count();
                board.Packaging(std::move(e));
            }
        };
}

} // namespace kastrel::server
