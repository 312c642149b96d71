/*
 * Turns one TStatusSources into text, either as JSON for the page or as metrics for a scraper, and
 * keeps nothing between calls. Both writers read the engine, the board and the transcoding rows
 * through the pointers given, test each pointer first, and measure the disks anew through
 * RootSpaces. Transcoding rows are judged by RowOutcome in both, so the two readings use the same
 * words for a job. The sources are read one after another, so figures from different ones may be
 * moments apart.
 */
#include "server/status/uStatusReport.h"

#include "server/status/uJsonText.h"
#include "server/status/uStatusBoard.h"
#include "server/transcode/uTransCodeJobs.h"
#include "transfer/recv/uRecvEngine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace kastrel::server {

namespace {

// Asks the file system that holds path for its space. On failure ok stays false, the sizes stay 0
// and error holds the system's text for errno, which is read before another call can change it.
TRootSpace SpaceOf(const std::string& path) {
    TRootSpace s;
    s.path = path;
    struct statvfs v {};
    if (::statvfs(path.c_str(), &v) != 0) {
        s.error = std::strerror(errno);
        return s;
    }
    s.ok = true;
    // f_bavail leaves out the blocks reserved for the superuser, while f_blocks below includes
    // them, so the page's used share counts that reserve as used. Both are counted in units of
    // f_frsize: 1000 blocks of 4096 bytes give 4096000. The cast comes before the product so that
    // it is computed in 64 bits.
    s.freeBytes = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
    s.totalBytes = static_cast<std::uint64_t>(v.f_blocks) * v.f_frsize;
    return s;
}

// Outcome of one transcoding row: running, succeeded or failed.
const char* RowOutcome(const TTransCodeRow& r) {
    // The progress text is looked at only once the row is done; until then a low or negative value
    // still means running.
    if (r.done == "0") return "running";
    // A done row holds 100 or more after success, and the transcoder's failure value otherwise.
    // Text that doesn't start with a number is read as 0 and so counts as failed.
    int p = std::atoi(r.progress.c_str());
    return p >= 100 ? "succeeded" : "failed";
}

// Tally of the transcoding rows; each row falls under one of the three, so their sum is the number
// of rows.
struct TTransCodeCounts {
    std::uint64_t running = 0, succeeded = 0, failed = 0;
};

// Counts from one copy of the rows, so a job that ends meanwhile can't appear under two outcomes.
TTransCodeCounts CountRows(const std::vector<TTransCodeRow>& rows) {
    TTransCodeCounts c;
    for (const auto& r : rows) {
        // Held as a std::string so that == compares the characters; on two const char* it would
        // compare addresses.
        std::string o = RowOutcome(r);
        if (o == "running")
            ++c.running;
        else if (o == "succeeded")
            ++c.succeeded;
        else
            ++c.failed;
    }
    return c;
}

// Joins the board's rates to the engine's connections by id. A connection without a rate, or a
// report without a board, gives 0.
double RateOf(const std::vector<TConnectionRate>& rates, std::uint64_t id) {
    for (const auto& r : rates)
        if (r.id == id) return r.bytesPerSecond;
    return 0;
}

} // namespace

// An empty root gives an empty list. Otherwise the root's own entry comes first, even when statvfs
// failed on it, so that the reader sees the error.
std::vector<TRootSpace> RootSpaces(const std::string& root) {
    std::vector<TRootSpace> out;
    if (root.empty()) return out;
    out.push_back(SpaceOf(root));
    // stat follows a symbolic link, so the root itself may be one. Without its device number there
    // is nothing to compare folders with, and the root's entry is returned alone.
    struct stat rootSt {};
    if (::stat(root.c_str(), &rootSt) != 0) return out;
    std::error_code ec;
    std::vector<std::string> others;
    // With ec, a root that can't be opened for listing gives an empty loop instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
        struct stat st {};
        // lstat doesn't follow links, so a link to a folder on another disk is passed over, as are
        // plain files and entries that vanished since the listing.
        if (::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // A differing device number marks a mounted file system. With the root on device 1, a
        // folder on device 2 is listed, while one on device 1 would only repeat the root's
        // figures.
        if (st.st_dev != rootSt.st_dev) others.push_back(e.path().string());
    }
    // Directory order is unspecified; sorting keeps the rows in the same places from one reading
    // to the next.
    std::sort(others.begin(), others.end());
    for (const auto& p : others) out.push_back(SpaceOf(p));
    return out;
}

// Writes the document from top to bottom; each Object() or Array() must be matched by an End(),
// and the last End() closes the outermost object. The keys are the ones render() in the page
// script reads. The caller passes now in, so the time stamp and the uptime derive from the same
// instant.
std::string StatusJson(const TStatusSources& src, std::int64_t now) {
    const TStatusSettings& s = src.settings;
    TJsonText j;
    j.Object();
    j.Field("version", s.version).Field("now", now).Field("startedAt", s.startedAt);
    j.Field("uptimeSeconds", now - s.startedAt);

    j.Key("settings").Object();
    j.Field("storageRoot", s.storageRoot).Field("uploadPort", s.uploadPort).Field("httpPort", s.httpPort);
    j.Field("publishPort", s.publishPort)
        .Field("workers", s.workers)
        .Field("kbps", s.kbps)
        .Field("limitKbps", s.limitKbps);
    j.Field("allowFrom", s.allowFrom).Field("httpAllowFrom", s.httpAllowFrom);
    j.Field("statusAllowFrom", s.statusAllowFrom).Field("publishFolders", s.publishFolders);
    j.End();

    // Read once and used twice, so the busy count and the connection list below describe the same
    // moment.
    std::vector<TConnectionRow> rows;
    if (src.engine) rows = src.engine->Connections();
    std::vector<TConnectionRate> rates;
    if (src.board) rates = src.board->Rates();
    std::uint64_t busy = 0;
    // Connections not being served are listed too but occupy no worker: three rows with two served
    // give busy 2.
    for (const auto& r : rows) busy += r.served ? 1 : 0;
    j.Key("workers").Object().Field("total", s.workers).Field("busy", busy).End();

    // The object is written even without an engine, then empty, so readers can still reach into
    // totals.
    j.Key("totals").Object();
    if (src.engine) {
        const TRecvStats& st = src.engine->Stats();
        j.Field("receivedBytes", st.fileBytes.Value()).Field("receivedFiles", st.files.Value());
        j.Field("wireBytes", st.wireBytes.Value()).Field("connectionsAccepted", st.accepted.Value());
    }
    j.End();

    j.Key("connections").Array();
    for (const auto& r : rows) {
        j.Object();
        j.Field("id", r.id).Field("sender", r.sender).Field("folder", r.folder).Field("file", r.file);
        j.Field("fileBytes", r.fileBytes).Field("totalBytes", r.totalBytes).Field("files", r.files);
        j.Field("began", r.began).Field("bytesPerSecond", RateOf(rates, r.id));
        j.End();
    }
    j.End();

    // Without a board these keys are absent altogether, unlike connections, transcodes and
    // storage, which are then at least empty arrays.
    if (src.board) {
        // Minutes also supplies the time of the first point, so it is called before firstMinuteAt
        // is written. With 60 seconds per point, a first of 1200 puts the third point at 1320.
        std::int64_t first = 0;
        std::vector<std::uint64_t> minutes = src.board->Minutes(first);
        j.Key("throughput").Object().Field("firstMinuteAt", first).Field("secondsPerPoint", 60);
        j.Key("bytesPerMinute").Array();
        for (auto b : minutes) j.UNum(b);
        j.End().End();

        j.Key("deliveredFiles").Array();
        for (const auto& f : src.board->Files())
            j.Object()
                .Field("sender", f.sender)
                .Field("path", f.path)
                .Field("size", f.size)
                .Field("at", f.at)
                .End();
        j.End();
        j.Key("deliveredFolders").Array();
        for (const auto& f : src.board->Folders())
            j.Object()
                .Field("sender", f.sender)
                .Field("folder", f.folder)
                .Field("files", f.files)
                .Field("size", f.bytes)
                .Field("began", f.began)
                .Field("at", f.ended)
                .End();
        j.End();
        j.Key("refusals").Object();
        j.Key("byReason").Object();
        // The reasons themselves become the keys, so a new reason reaches the page without a
        // change here.
        for (const auto& [reason, n] : src.board->RefusalsByReason()) j.Field(reason, n);
        j.End();
        j.Key("recent").Array();
        std::size_t shown = 0;
        for (const auto& e : src.board->Refusals()) {
            // Entry 101 ends the loop, which bounds the size of the answer. The counts in byReason
            // are not cut by this limit.
            if (++shown > 100) break;
            j.Object()
                .Field("at", e.at)
                .Field("reason", e.reason)
                .Field("sender", e.sender)
                .Field("detail", e.detail)
                .End();
        }
        j.End().End();
        j.Key("packagings").Array();
        for (const auto& p : src.board->Packagings())
            j.Object()
                .Field("at", p.at)
                .Field("kind", p.kind)
                .Field("subject", p.subject)
                .Field("outcome", p.outcome)
                .Field("reply", p.reply)
                .Field("tookMs", p.tookMs)
                .End();
        j.End();
        j.Key("publisherTransfers").Array();
        for (const auto& p : src.board->ServedFiles())
            j.Object()
                .Field("at", p.at)
                .Field("peer", p.peer)
                .Field("path", p.path)
                .Field("status", p.status)
                .Field("bytes", p.bytes)
                .End();
        j.End();
    }

    // Progress is kept as text in the rows and goes out as a number. A negative failure value is
    // passed on as it is; the page draws it as an empty bar and takes the verdict from state.
    j.Key("transcodes").Array();
    if (src.transcode)
        for (const auto& r : src.transcode->Rows())
            j.Object()
                .Field("source", r.caption)
                .Field("id", r.onlyId)
                .Field("progress", static_cast<std::int64_t>(std::atoi(r.progress.c_str())))
                .Field("state", std::string(RowOutcome(r)))
                .End();
    j.End();

    j.Key("storage").Array();
    for (const auto& r : RootSpaces(s.storageRoot)) {
        j.Object().Field("path", r.path).Field("ok", r.ok);
        // Either the sizes or the error is written, never both, so a reader has to test ok first.
        if (r.ok)
            j.Field("freeBytes", r.freeBytes).Field("totalBytes", r.totalBytes);
        else
            j.Field("error", r.error);
        j.End();
    }
    j.End();
    j.End();
    return j.Text();
}

// The text format wants a family's heading before its samples and the samples of one family
// together, which sets the order of the calls here. A missing engine, board or transcoder leaves
// its families out rather than reporting 0, which would look like a real reading.
std::string ServerMetrics(const TStatusSources& src, std::int64_t now) {
    TMetricsText m;
    const TStatusSettings& s = src.settings;
    m.Family("kastrel_build_info", "gauge", "The program and its version; always 1.");
    // The version travels as a label on a constant 1, because a sample's value can only be a
    // number.
    m.Sample(std::uint64_t{1}, {{"program", "receptra"}, {"version", s.version}});
    m.Gauge("kastrel_start_time_seconds", "When the program started, in seconds since the epoch.",
            static_cast<double>(s.startedAt));
    m.Gauge("kastrel_uptime_seconds", "Seconds since the program started.",
            static_cast<double>(now - s.startedAt));

    if (src.engine) {
        const TRecvStats& st = src.engine->Stats();
        m.Counter("kastrel_received_bytes_total", "File data written into received files.",
                  st.fileBytes.Value());
        m.Counter("kastrel_received_files_total", "Received files closed and confirmed to the sender.",
                  st.files.Value());
        m.Counter("kastrel_upload_wire_bytes_total",
                  "Bytes read from upload connections, packet heads included.", st.wireBytes.Value());
        m.Counter("kastrel_upload_connections_total", "Upload connections taken in.", st.accepted.Value());
        m.Counter("kastrel_upload_connections_closed_total", "Upload connections ended, for any reason.",
                  st.closed.Value());
        m.Family("kastrel_upload_refusals_total", "counter",
                 "Upload connections refused at accept, and paths refused on them, by reason.");
        // r is both the index into refused and the ERecvRefusal value, so the two must keep the
        // same order. A further reason needs a higher bound here to be exported.
        for (int r = 0; r < 4; ++r)
            m.Sample(st.refused[r].Value(), {{"reason", RefusalName(static_cast<ERecvRefusal>(r))}});
        std::vector<TConnectionRow> rows = src.engine->Connections();
        std::uint64_t busy = 0;
        for (const auto& r : rows) busy += r.served ? 1 : 0;
        m.Gauge("kastrel_upload_connections_open", "Upload connections open now.",
                static_cast<double>(rows.size()));
        m.Gauge("kastrel_upload_workers", "Worker threads of the upload port.",
                static_cast<double>(s.workers));
        m.Gauge("kastrel_upload_workers_busy", "Workers serving a connection at this moment.",
                static_cast<double>(busy));
    }

    if (src.transcode) {
        TTransCodeCounts c = CountRows(src.transcode->Rows());
        m.Family("kastrel_transcode_jobs_total", "counter",
                 "Transcoding jobs started, by outcome (running ones too).");
        m.Sample(c.running, {{"outcome", "running"}});
        m.Sample(c.succeeded, {{"outcome", "succeeded"}});
        m.Sample(c.failed, {{"outcome", "failed"}});
        m.Gauge("kastrel_transcode_jobs_running", "Transcoding jobs running now.",
                static_cast<double>(c.running));
    }
    if (src.board) {
        m.Family("kastrel_packaging_jobs_total", "counter", "Video packagings (/DisposeMp4), by outcome.");
        // These are the words PackagingOutcome in uStatusService.cpp can return; an outcome added
        // there must be added here to be exported.
        for (const char* o : {"ok", "no_video", "no_picture", "failed"})
            m.Sample(src.board->PackagingCount("package", o), {{"outcome", o}});
        // Reads the kind and outcome that StatusObserver records for a transcoding request that
        // was not started.
        m.Counter("kastrel_transcode_refusals_total", "Transcoding requests (/ConvetMp4) refused.",
                  src.board->PackagingCount("transcode", "refused"));
    }

    m.Family("kastrel_storage_free_bytes", "gauge",
             "Free space of each storage root for this program's user.");
    // Measured once for both families, so free and total size of a root belong together. Two loops
    // are needed to keep each family's samples in one block.
    std::vector<TRootSpace> spaces = RootSpaces(s.storageRoot);
    // A root that couldn't be measured gets no sample; a 0 would read as a full disk.
    for (const auto& r : spaces)
        if (r.ok) m.Sample(static_cast<double>(r.freeBytes), {{"root", r.path}});
    m.Family("kastrel_storage_size_bytes", "gauge", "Total size of each storage root's file system.");
    for (const auto& r : spaces)
        if (r.ok) m.Sample(static_cast<double>(r.totalBytes), {{"root", r.path}});

    if (src.http || src.publisherHttp) {
        m.Family("kastrel_http_requests_total", "counter",
                 "HTTP requests answered, by port, document and status.");
        // Both ports share one family and differ by the port label, so the same document and
        // status on each stay separate series. A null count is skipped, since the family is
        // written when either port has one.
        auto write = [&](const THttpRequestCounts* counts, const char* port) {
            if (!counts) return;
            for (const auto& [key, n] : counts->Snapshot())
                m.Sample(n,
                         {{"port", port}, {"document", key.first}, {"status", std::to_string(key.second)}});
        };
        write(src.http, "command");
        write(src.publisherHttp, "publisher");
    }
    return m.Text();
}

} // namespace kastrel::server
