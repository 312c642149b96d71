/*
 * Runs transcoding jobs and keeps what is known about them in two lists under FJobLock. FTable
 * holds the live jobs, sorted by id for a binary search; FRows holds one display row per started
 * job, and dropping a job leaves its row. StartJob adds to both, while ProgressQuery and the timer
 * ask the transcoder for progress and mark rows done. Some methods take the lock again while their
 * caller holds it, so it has to be a recursive mutex.
 */
#include "server/transcode/uTransCodeJobs.h"

#include "common/uLog.h"
#include "transcode/uTransCode.h"

#include <algorithm>
#include <cctype>

namespace kastrel::server {

namespace {

// Identifiers compared without regard to letter case, byte by byte.
int CompareText(const std::string& a, const std::string& b) {
    // When one id is the beginning of the other, the shorter sorts first: "ab" against "ABC" gives
    // -1.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        int ca = std::tolower(static_cast<unsigned char>(a[i]));
        int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool Finished(int progress) {
    return progress >= 100;
}

} // namespace

TTransCodeJobs::TTransCodeJobs(ITransCoder* coder) : FCoder(coder) {}

TTransCodeJobs::~TTransCodeJobs() {
    ReleaseAll();
}

// Returns the index in FTable, or -1. The caller must hold FJobLock, and the table must be sorted
// by CompareText, or the binary search misses entries.
int TTransCodeJobs::Find(const std::string& onlyId) const {
    auto it =
        std::lower_bound(FTable.begin(), FTable.end(), onlyId, [](const auto& entry, const std::string& id) {
            return CompareText(entry.first, id) < 0;
        });
    if (it == FTable.end() || CompareText(it->first, onlyId) != 0) return -1;
    return static_cast<int>(it - FTable.begin());
}

void TTransCodeJobs::MarkRow(const std::string& onlyId, const std::string& progress) {
    std::lock_guard lk(FJobLock);
    // Searches from the newest row back, so when an id was used again the latest row is marked.
    for (auto it = FRows.rbegin(); it != FRows.rend(); ++it) {
        if (it->onlyId != onlyId) continue;
        it->progress = progress;
        it->done = "1";
        return;
    }
}

std::string TTransCodeJobs::StartJob(const std::string& source, const std::string& target,
                                     const std::string& onlyId, const std::string& caption) {
    // Without a transcoder no job enters FTable, so the other methods never reach FCoder through a
    // null pointer.
    if (!FCoder) return std::to_string(TC_NO_TRANSCODER);
    // The start opens and probes the source, which a hostile file can make slow: it runs
    // outside the job lock, so queries, the timer and the program's end never wait for it.
    auto job = std::make_unique<TTransCodeMgr>(*FCoder);
    int rc = FCoder->StartConvert(job->Handle(), source.c_str(), 0, 0, target.c_str(), 0);
    if (rc != 0) return std::to_string(rc); // the job and its converter go with it
    {
        std::lock_guard lk(FJobLock);
        job->FOnlyID = onlyId;
        job->FFilePath = caption;
        FRows.push_back(TTransCodeRow{caption, "0", onlyId, "0"});
        FTable.emplace_back(onlyId, std::move(job));
        // The new job was appended at the end; Find needs the order restored before the lock is
        // released.
        std::stable_sort(FTable.begin(), FTable.end(),
                         [](const auto& a, const auto& b) { return CompareText(a.first, b.first) < 0; });
    }
    RowsChanged();
    return "0";
}

// Returns the transcoder's value, or -1 for an unknown id. A finished or failed job has its row
// marked, and with remove it is also stopped and dropped, so a later query for that id no longer
// finds it.
int TTransCodeJobs::ProgressQuery(const std::string& onlyId, bool remove) {
    bool changed = false;
    int result = -1;
    {
        std::lock_guard lk(FJobLock);
        int i = FTable.empty() ? -1 : Find(onlyId);
        if (i >= 0) result = FCoder->GetProgressValues(FTable[i].second->Handle());
        const bool failed = result == TC_PROGRESS_FAILED;
        if (i >= 0 && (Finished(result) || failed)) {
            TTransCodeMgr& job = *FTable[i].second;
            if (failed)
                WriteLog("TransCode job " + job.FOnlyID + " failed: " + job.FFilePath + " (answered " +
                         std::to_string(TC_PROGRESS_FAILED) + ")");
            MarkRow(onlyId, failed ? std::to_string(TC_PROGRESS_FAILED) : "100");
            changed = true;
            if (remove) {
                // The job is stopped while its handle still exists; the erase destroys it and ends
                // the life of the reference.
                FCoder->StopConvert(job.Handle());
                FTable.erase(FTable.begin() + i);
            }
        }
    }
    if (changed) RowsChanged();
    return result;
}

void TTransCodeJobs::tmrTransCodeTimer() {
    {
        std::lock_guard lk(FJobLock);
        for (std::size_t r = 0; r < FRows.size(); ++r) {
            if (FRows[r].done != "0") continue;
            const std::string id = FRows[r].onlyId; // the query may mark this very row
            // Passing false keeps a finished job in the table, so a client that asks later still
            // gets its result.
            int result = ProgressQuery(id, false);
            FRows[r].progress = std::to_string(result);
            if (Finished(result) || result == TC_PROGRESS_FAILED) FRows[r].done = "1";
        }
    }
    RowsChanged();
}

// Stops each job before destroying it, and leaves FRows alone. A second call finds an empty table
// and does nothing, so the destructor can follow an explicit call.
void TTransCodeJobs::ReleaseAll() {
    std::lock_guard lk(FJobLock);
    while (!FTable.empty()) {
        FCoder->StopConvert(FTable.back().second->Handle());
        FTable.pop_back();
    }
}

std::vector<TTransCodeRow> TTransCodeJobs::Rows() const {
    std::lock_guard lk(FJobLock);
    return FRows;
}

std::size_t TTransCodeJobs::JobCount() const {
    std::lock_guard lk(FJobLock);
    return FTable.size();
}

void TTransCodeJobs::SetRowsChanged(std::function<void()> onChange) {
    std::lock_guard lk(FJobLock);
    FRowsChanged = std::move(onChange);
}

void TTransCodeJobs::RowsChanged() {
    // Works on a copy, so SetRowsChanged may replace the callback while this one runs. An empty
    // callback is skipped.
    std::function<void()> notify;
    {
        std::lock_guard lk(FJobLock);
        notify = FRowsChanged;
    }
    if (notify) notify();
}

} // namespace kastrel::server
