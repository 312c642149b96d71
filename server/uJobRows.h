#pragma once
// The rows of the transcoding job list (lvTransCode), as the job manager keeps them: under
// its job lock, changed on HTTP request threads and by the poll timer. A view never reads
// them in place: it is told of a change through the callback (any thread) and then takes a
// copy on its own thread.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kastrel::server {

struct TJobRow {
    std::string SourcePath;     // the caption
    std::string Progress = "0"; // shown in "转码进度"
    std::string OnlyID;         // not shown
    std::string Done = "0";     // not shown, "0" or "1"
};

class IJobRows {
public:
    virtual ~IJobRows() = default;
    virtual std::vector<TJobRow> Snapshot() const = 0;
    // Called after every change, possibly on another thread, with the lock held; once
    // SetChanged(nullptr) has returned no call is made any more.
    virtual void SetChanged(std::function<void()> onChanged) = 0;
};

// Rows kept under one re-entrant lock: the job lock of the manager, which takes it again
// while marking rows.
class TJobRowTable : public IJobRows {
public:
    std::vector<TJobRow> Snapshot() const override;
    void SetChanged(std::function<void()> onChanged) override;

    void AddRow(const TJobRow& row);
    // The row of that job identifier; false when there is none.
    bool SetProgress(const std::string& onlyID, int progress);
    bool MarkDone(const std::string& onlyID);
    std::recursive_mutex& Lock() const { return FLock; }

private:
    TJobRow* Find(const std::string& onlyID);
    void Changed();

    mutable std::recursive_mutex FLock;
    std::vector<TJobRow> FRows;
    std::function<void()> FOnChanged;
};

} // namespace kastrel::server
