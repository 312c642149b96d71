/*
 * Turns the client's counters into one page of metrics text and sorts row state texts into a fixed
 * set of labels. Row counts arrive as a finished map through SetTasks and download results one at
 * a time through CountDownload; Render reads both, together with the counters its caller points
 * to. A null source leaves its own families out of the page, while the task and download families
 * are written regardless. The task map is guarded by a lock, and the highest sent total is an
 * atomic that Render itself raises.
 */
#include "client/shell/uClientMetrics.h"

#include "client/download/uDownLoadMgr.h"
#include "client/upload/uUploadCounters.h"
#include "client/upload/uUploadHost.h"
#include "transfer/uNotify.h"

namespace kastrel::client {

namespace {
// A row's state is its state text, alone or followed by a blank and more ("... 100%").
bool IsState(const std::string& stateText, const std::string& text) {
    // The check of the character after the prefix keeps longer words out: for the text "Copy",
    // "Copy 40%" matches and "Copying" does not. An empty text would be a prefix of any state, so
    // it matches nothing.
    return !text.empty() && stateText.compare(0, text.size(), text) == 0 &&
           (stateText.size() == text.size() || stateText[text.size()] == ' ');
}
} // namespace

// The texts compared depend on the language in use, the returned labels do not, so the metrics
// keep their names in any language. A state that matches none of the five becomes "other".
std::string TaskStateName(const std::string& stateText, const TStateTexts& texts) {
    if (IsState(stateText, texts.Waiting)) return "waiting";
    if (IsState(stateText, texts.Uploading)) return "uploading";
    if (IsState(stateText, texts.Copying)) return "copying";
    if (IsState(stateText, texts.Failed)) return "failed";
    if (IsState(stateText, texts.Succeeded)) return "succeeded";
    return "other";
}

TClientMetrics::TClientMetrics(std::string version, std::int64_t startedAt)
    : FVersion(std::move(version)), FStartedAt(startedAt) {}

// Replaces the whole map, so the caller passes complete counts, not changes.
void TClientMetrics::SetTasks(std::map<std::string, std::uint64_t> byState) {
    std::lock_guard<std::mutex> lk(FTasksLock);
    FTasks = std::move(byState);
}

// Codes other than these four count nothing, so notifications can be passed in unfiltered.
void TClientMetrics::CountDownload(int code) {
    if (code == NOTIFY_DOWNLOAD_DONE) FDownloadsDone.Add();
    if (code == NOTIFY_DOWNLOAD_FAILED) FDownloadsFailed.Add();
    if (code == NOTIFY_RECORD_FAILED) FRecordFailed.Add();
    if (code == NOTIFY_COURSELIST_FAILED) FCourseListFailed.Add();
}

std::string TClientMetrics::Render(const TSources& src, std::int64_t now) const {
    TMetricsText m;
    m.Family("kastrel_build_info", "gauge", "The program and its version; always 1.");
    m.Sample(std::uint64_t{1}, {{"program", "dispatra"}, {"version", FVersion}});
    m.Gauge("kastrel_start_time_seconds", "When the program started, in seconds since the epoch.",
            static_cast<double>(FStartedAt));
    m.Gauge("kastrel_uptime_seconds", "Seconds since the program started.",
            static_cast<double>(now - FStartedAt));

    if (src.sender) {
        std::uint64_t sent = src.sender->SentBytesTotal();
        std::uint64_t seen = FSentSeen.load();
        // A failed exchange reloads seen, so the loop ends once this total is stored or another
        // rendering has stored one at least as high. With 500 seen, a total of 480 skips the loop
        // and 500 is reported; 620 is stored and reported.
        while (sent > seen && !FSentSeen.compare_exchange_weak(seen, sent)) {
        }
        m.Counter("kastrel_sent_bytes_total", "Bytes handed to upload connections, packet heads included.",
                  std::max(sent, seen));
        m.Counter("kastrel_sent_files_total", "Files the upload server confirmed.",
                  src.sender->ConfirmedFilesTotal());
    }
    {
        std::lock_guard<std::mutex> lk(FTasksLock);
        m.Family("kastrel_tasks", "gauge", "Upload tasks in the task list, by state.");
        // A label missing from the map is written as 0, so its series does not vanish with its
        // last row. The names must match those of TaskStateName: a key outside this list would not
        // be shown.
        for (const char* s : {"waiting", "uploading", "copying", "failed", "succeeded", "other"}) {
            auto it = FTasks.find(s);
            m.Sample(it == FTasks.end() ? std::uint64_t{0} : it->second, {{"state", s}});
        }
    }
    if (src.retries)
        m.Counter("kastrel_task_retries_total", "Failed tasks put back to be tried again.",
                  src.retries->Value());
    if (src.upload) {
        const TUploadCounters& u = *src.upload;
        m.Family("kastrel_upload_jobs_total", "counter", "Sending and copying jobs ended, by result.");
        m.Sample(u.jobsDone.Value(), {{"result", "done"}});
        m.Sample(u.openFailed.Value(), {{"result", "open_failed"}});
        m.Sample(u.sendFailed.Value(), {{"result", "send_failed"}});
        m.Sample(u.copyFailed.Value(), {{"result", "copy_failed"}});
        m.Family("kastrel_registrations_total", "counter",
                 "Registrations with the CMS (WriteDatabase), by result.");
        m.Sample(u.registered.Value(), {{"result", "accepted"}});
        m.Sample(u.registrationFailed.Value(), {{"result", "failed"}});
        m.Family("kastrel_delivery_checks_total", "counter",
                 "Comparisons of sent files with the server's copies before registering, by result.");
        m.Sample(u.checkPassed.Value(), {{"result", "passed"}});
        m.Sample(u.checkMismatched.Value(), {{"result", "mismatched"}});
        m.Sample(u.checkUnavailable.Value(), {{"result", "unavailable"}});
    }
    if (src.download)
        m.Counter("kastrel_download_bytes_total", "Bytes fetched by course downloads.",
                  src.download->ReceivedTotal());
    m.Family("kastrel_downloads_total", "counter", "Course downloads ended, by result.");
    m.Sample(FDownloadsDone.Value(), {{"result", "done"}});
    m.Sample(FDownloadsFailed.Value(), {{"result", "failed"}});
    m.Sample(FRecordFailed.Value(), {{"result", "record_failed"}});
    m.Sample(FCourseListFailed.Value(), {{"result", "course_list_failed"}});
    if (src.http) src.http->Write(m, "intake");
    return m.Text();
}

} // namespace kastrel::client
