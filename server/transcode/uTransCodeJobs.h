#pragma once
// Receptra's transcoding jobs: the job table sorted by identifier (letter case ignored,
// binary search), the rows the window shows as lvTransCode, and the job lock over both.
// The lock is re-entrant because the timer and the query hold it while the progress query
// and the row marking take it again. The table's converter calls run under it too.
#include "server/transcode/uTransCodeMgr.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kastrel::server {

// One row of lvTransCode: caption "视频地址" is the source path, "转码进度" the progress text.
struct TTransCodeRow {
    std::string caption;
    std::string progress = "0"; // decimal; "-2" once the job was seen failed
    std::string onlyId;         // not shown
    std::string done = "0";     // not shown: "1" once completion or failure was seen
};

class TTransCodeJobs {
public:
    // coder: nullptr when no transcoder could be loaded; every start is then refused.
    explicit TTransCodeJobs(ITransCoder* coder);
    ~TTransCodeJobs(); // ReleaseAll
    TTransCodeJobs(const TTransCodeJobs&) = delete;
    TTransCodeJobs& operator=(const TTransCodeJobs&) = delete;

    static constexpr int TIMER_MS = 5000; // tmrTransCode

    // Starts the conversion of source to target (native paths) under onlyId, with caption
    // as the row's text. The reply: "0", or the refusal code in decimal.
    std::string StartJob(const std::string& source, const std::string& target, const std::string& onlyId,
                         const std::string& caption);
    // The progress of the job, -1 when there is none. At 100 or more, and at a failure, the
    // row with exactly this identifier is marked; with remove the job then leaves the table.
    int ProgressQuery(const std::string& onlyId, bool remove);
    // Every row not yet done gets its job's current progress ("-1" when its job is gone).
    void tmrTransCodeTimer();
    // Program end: stops and destroys every job, the last one first.
    void ReleaseAll();

    bool HasTranscoder() const { return FCoder != nullptr; }
    std::vector<TTransCodeRow> Rows() const;
    std::size_t JobCount() const;
    // Called after the rows changed, on the thread that changed them (a request thread or
    // the timer's): a window posts a refresh to its own thread from here.
    void SetRowsChanged(std::function<void()> onChange);

private:
    // Index of the entry for onlyId, or -1. The job lock is held.
    int Find(const std::string& onlyId) const;
    // The last row whose identifier equals onlyId exactly gets progress and done "1".
    void MarkRow(const std::string& onlyId, const std::string& progress);
    void RowsChanged();

    ITransCoder* FCoder;
    mutable std::recursive_mutex FJobLock;
    std::vector<std::pair<std::string, std::unique_ptr<TTransCodeMgr>>> FTable;
    std::vector<TTransCodeRow> FRows; // lvTransCode's items; never removed while running
    std::function<void()> FRowsChanged;
};

} // namespace kastrel::server
