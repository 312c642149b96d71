#pragma once
// The upload task list: the rows the upload page shows are the tasks themselves. The queue
// rule picks one row at a time; a state change ends it and re-arms the selection.
// Main thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/texts/uLanguage.h"
#include "client/upload/uCourseInfoRec.h"
#include "client/upload/uUploadHost.h"
#include "common/uMetrics.h"

namespace kastrel::client {

// One row: the caption and the nine sub-items of the list view, by name.
struct TUploadRow {
    std::string Caption;      // the Path value as given
    std::string Target;       // 0: IP + ":" + Port of the CMS
    std::string State;        // 1: state text, with a percentage while sending
    std::string Time;         // 2: last start, "YYYY-MM-DD HH:MM:SS"
    std::string Error;        // 3: error message, "Null" when none
    std::string Params;       // 4: the whole parameter string
    std::string CWName;       // 5: the item's folder name on the storage side
    std::string Message;      // 6: message of the last state change (the list's hint)
    std::string FileName;     // 7: a single-file task's file name, empty for a folder task
    std::string ProcessingID; // 8

    // Names the row for the task file while the program runs: unique, and increasing from
    // the top of the list down (rows are only ever appended).
    std::uint64_t Serial = 0;

    // Back-off of a row that keeps failing (not stored: a restart tries at once again).
    int Failures = 0;                              // failures in a row since the last success
    std::chrono::system_clock::time_point NextTry; // not selected before; epoch: at once
    std::string NextTryText;                       // NextTry as "YYYY-MM-DD HH:MM:SS", for the view
    // Ended by a refusal that no retry can mend (an untrusted host): never selected again
    // until the task is edited.
    bool Refused = false;

    bool SingleFile() const { return !FileName.empty(); }
};

// The wait before the next try of a row after its failures in a row: none after the first,
// then 10 s doubling up to 10 minutes.
std::chrono::seconds RetryDelay(int failures);

// What changed, for the view and for keeping the task file current.
enum class TRowChange { Added, Changed, Progress, Removed };

class TTaskList {
public:
    TTaskList(const TStateTexts& texts, IUploadHost& host, ISendEngine& sender);

    // Appends a Waiting row; false (and no row) when Path is blank.
    bool AddUploadTask(const std::string& params, const std::string& fileName = "");
    // The tick of tmrSelectInfo. True when a row was started (WM_UPLOAD_START posted).
    bool SelectNextTask(bool uploadAllowed);
    // Ends the task at FTaskListCount with a message and a state text.
    void ChangeTaskState(const std::string& message, const std::string& state);
    // Ends the task at FTaskListCount Failed for good: it is not retried, not even later.
    void RefuseTask(const std::string& message);
    // Deletes a row other than the one at FTaskListCount; false when refused.
    bool DeleteTask(int index);
    // The row is tried at the next pass again (an edit of it, for instance).
    void ResetRetry(int index);

    // The progress display of a network send: Uploading text, a blank, percent, "%".
    void ShowProgress(int percent);
    // Sets the state text of the row in progress (the copy route's Copying).
    void SetCurrentState(const std::string& state);
    // The edit of a failed task: a new parameter string and target; state, CW name, file
    // name and ProcessingID stay. False for an index out of range.
    bool RewriteTask(int index, const std::string& params, const std::string& target);

    bool IsDone(int index) const;
    static bool IsDoneText(const std::string& state, const std::string& succeeded);
    // A row is between selection and its state change.
    bool TaskActive() const { return FTaskActive; }

    int Count() const { return static_cast<int>(FRows.size()); }
    const TUploadRow& Row(int index) const { return FRows.at(static_cast<size_t>(index)); }
    const std::vector<TUploadRow>& Rows() const { return FRows; }
    // The row of a serial, or -1.
    int IndexOfSerial(std::uint64_t serial) const;
    // The row in progress, or nullptr between tasks.
    const TUploadRow* CurrentRow() const;
    const TStateTexts& Texts() const { return FTexts; }

    int FTaskListCount = 0;
    TCourseInfoRec FCurTask;

    std::function<void(int row, TRowChange change)> OnChange;
    // A row is about to be removed (OnChange follows with TRowChange::Removed).
    std::function<void(const TUploadRow& row)> OnRemoving;

    // Failed tasks put back to be tried again, over the program's life (for the metrics).
    TCounter FRetries;

private:
    void Notify(int row, TRowChange change);
    void EndTask(const std::string& message, const std::string& state, bool retry);

    TStateTexts FTexts;
    IUploadHost& FHost;
    ISendEngine& FSender;
    std::vector<TUploadRow> FRows;
    std::uint64_t FLastSerial = 0;
    std::unordered_map<std::string, std::set<std::uint64_t>> FByProcessingID; // serials, per ID
    bool FTaskActive = false;
};

// "YYYY-MM-DD HH:MM:SS" and the CW name "CW" + "YYYYMMDDHHMMSS" of a local time.
std::string FormatRowTime(std::chrono::system_clock::time_point t);
std::string MakeCWName(std::chrono::system_clock::time_point t);

} // namespace kastrel::client
