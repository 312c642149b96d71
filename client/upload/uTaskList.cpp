/*
 * Runs the upload queue over the rows in FRows, one task at a time, with FTaskListCount as the
 * cursor. SelectNextTask moves the cursor to the next row that may be tried, loads FCurTask, stops
 * the selection timer and posts the start; ChangeTaskState or RefuseTask later ends that row
 * through EndTask, which steps the cursor on and normally starts the timer again. A pass that runs
 * off the end puts the cursor back to the top, where failed rows get their next turn. Changes to
 * rows are reported through OnChange during the call that makes them.
 */
#include "client/upload/uTaskList.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "common/uConfig.h"
#include "common/uLog.h"
#include "common/uParams.h"

namespace kastrel::client {

namespace {

// The casts keep the bytes of non-ASCII UTF-8 text, which may be negative as char, from counting
// as control characters.
std::string TrimControls(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
    return s.substr(b, e - b);
}

} // namespace

std::string FormatRowTime(std::chrono::system_clock::time_point t) {
    return FormatLocalTime(t, "%Y-%m-%d %H:%M:%S");
}

std::string MakeCWName(std::chrono::system_clock::time_point t) {
    return "CW" + FormatLocalTime(t, "%Y%m%d%H%M%S");
}

// Two failures give 10 s, three 20 s and seven 320 s; from eight on, 640 s is cut to 600 s.
// Capping the doublings also keeps the shift from overflowing at high counts.
std::chrono::seconds RetryDelay(int failures) {
    if (failures < 2) return std::chrono::seconds(0);
    const int doublings = std::min(failures - 2, 6); // 10 s * 2^6 passes the cap already
    return std::min(std::chrono::seconds(10 << doublings), std::chrono::seconds(600));
}

// The texts are copied, but host and sender are held by reference and must outlive the list.
TTaskList::TTaskList(const TStateTexts& texts, IUploadHost& host, ISendEngine& sender)
    : FTexts(texts), FHost(host), FSender(sender) {}

// Only the part before the first blank is compared, so whatever follows the succeeded text, such
// as a percentage, does not matter.
bool TTaskList::IsDoneText(const std::string& state, const std::string& succeeded) {
    size_t blank = state.find(' ');
    // A text without a blank has an empty first part, so it is never done.
    return blank != std::string::npos && state.compare(0, blank, succeeded) == 0;
}

// Row checks its index, so one out of range throws std::out_of_range here.
bool TTaskList::IsDone(int index) const {
    return IsDoneText(Row(index).State, FTexts.Succeeded);
}

// The binary search needs FRows sorted by Serial. That holds because rows are appended with
// growing serials and deletion keeps the order; sorting the rows any other way would break it.
int TTaskList::IndexOfSerial(std::uint64_t serial) const {
    auto it = std::lower_bound(FRows.begin(), FRows.end(), serial,
                               [](const TUploadRow& r, std::uint64_t s) { return r.Serial < s; });
    return it == FRows.end() || it->Serial != serial ? -1 : static_cast<int>(it - FRows.begin());
}

// The pointer leads into the FRows vector, so adding or deleting a row can invalidate it.
const TUploadRow* TTaskList::CurrentRow() const {
    if (!FTaskActive || FTaskListCount < 0 || FTaskListCount >= Count()) return nullptr;
    return &FRows[static_cast<size_t>(FTaskListCount)];
}

void TTaskList::Notify(int row, TRowChange change) {
    if (OnChange) OnChange(row, change);
}

// The path is trimmed only to test for blankness; the row keeps it as given. For an MP4 path the
// name comes from the path itself and overrides fileName: "D:\rec\a.mp4" gives "a.mp4".
bool TTaskList::AddUploadTask(const std::string& params, const std::string& fileName) {
    WriteLog("---------->>>" + params);
    const std::string path = ParamPath(params);
    if (TrimControls(path).empty()) return false;
    TUploadRow row;
    // A single-file task restored from the task file names its file in a "FileName" item.
    row.FileName = fileName.empty() ? ParamValue(params, "FileName") : fileName;
    if (IsMp4Path(path)) {
        size_t sep = path.find_last_of("\\/");
        row.FileName = sep == std::string::npos ? path : path.substr(sep + 1);
    }
    row.Caption = path;
    row.Target = ParamValue(params, "IP") + ":" + ParamValue(params, "Port");
    row.State = FTexts.Waiting;
    row.Error = "Null";
    row.Params = params;
    // A text stored by an older build may name the key more than once, the first one empty.
    for (const std::string& cw : ParamValues(params, "CWName"))
        if (row.CWName.empty()) row.CWName = cw;
    row.ProcessingID = ParamValue(params, "ProcessingID");
    // Serials start at 1 and are not reused after a deletion, so a stale one finds no row instead
    // of the wrong one.
    row.Serial = ++FLastSerial;
    // The CMS asking again for the same item is a reason to try its rows at once.
    auto& same = FByProcessingID[row.ProcessingID];
    // Rows with the default ProcessingID share it without being the same item, so they do not
    // reset each other.
    if (row.ProcessingID != KeyDefault("ProcessingID"))
        for (std::uint64_t serial : same) ResetRetry(IndexOfSerial(serial));
    // The serial must be recorded before the move below, which empties the local row.
    same.insert(row.Serial);
    FRows.push_back(std::move(row));
    Notify(Count() - 1, TRowChange::Added);
    return true;
}

// The cursor stays on the row it starts, and FTaskActive blocks any further selection until
// EndTask.
bool TTaskList::SelectNextTask(bool uploadAllowed) {
    if (!uploadAllowed || FRows.empty() || FTaskActive) return false;
    const int last = Count() - 1;
    DebugTrace("FTaskListCount--->" + std::to_string(FTaskListCount) + "============ListCount--->" +
               std::to_string(last));
    // This is the state after the last row has ended: the tick only rewinds, and the next one
    // begins a new pass.
    if (FTaskListCount > last) {
        DebugTrace("当前下载坐标大于下载列表的总数，FTaskListCount归零");
        FTaskListCount = 0;
        return false;
    }
    if (FTaskListCount < 0) FTaskListCount = 0;
    const auto now = FHost.Now();
    auto resting = [&](int i) { return now < FRows[static_cast<size_t>(i)].NextTry; };
    // A row without back-off has the epoch as NextTry, so it never counts as resting.
    auto passed = [&](int i) { return IsDone(i) || FRows[static_cast<size_t>(i)].Refused || resting(i); };
    while (FTaskListCount <= last && passed(FTaskListCount)) ++FTaskListCount;
    if (FTaskListCount > last) {
        FTaskListCount = 0;
        return false;
    }
    RawTrace("FTaskListCount :" + std::to_string(FTaskListCount));
    FHost.SetSelectTimer(false);
    TUploadRow& row = FRows[static_cast<size_t>(FTaskListCount)];
    row.State = FTexts.Uploading;
    row.Time = FormatRowTime(now);
    row.Error = "Null";
    // The name is made at the first start and kept in the row, so retries go on using the same
    // one.
    if (row.CWName.empty()) row.CWName = MakeCWName(now);
    LoadCurrentTask(FCurTask, row.Params);
    // The row, FCurTask and this flag are all set before the start is posted, so its handler finds
    // the task ready.
    FTaskActive = true;
    Notify(FTaskListCount, TRowChange::Changed);
    FHost.PostUploadStart();
    return true;
}

void TTaskList::ChangeTaskState(const std::string& message, const std::string& state) {
    EndTask(message, state, true);
}

void TTaskList::RefuseTask(const std::string& message) {
    EndTask(message, FTexts.Failed, false);
}

// Two nested try blocks keep the queue alive: a failure in the inner one still lets the cursor
// step on, and one in the outer one is logged and still clears FTaskActive.
void TTaskList::EndTask(const std::string& message, const std::string& state, bool retry) {
    try {
        FHost.SetProgressTimer(false);
        if (FTaskListCount < 0 || FTaskListCount >= Count())
            throw std::out_of_range("no task row at index " + std::to_string(FTaskListCount));
        TUploadRow& row = FRows[static_cast<size_t>(FTaskListCount)];
        WriteLog("CourseWare Path:" + row.Caption + message);
        FHost.ShowBalloon(FTexts.CoursePathPrefix + row.Caption + message);
        row.State = state;
        WriteLog("Change CourseWare Path:" + row.Caption + "---->State：" + state);
        try {
            row.Message = message;
            row.Error = message == FTexts.Succeeded ? "Null" : message;
            row.Refused = !retry;
            // Only a Failed end with retry builds up back-off. Success, any other state and a
            // refusal clear it; a refused row is held back by Refused instead.
            if (state == FTexts.Failed && retry) {
                // A row that keeps failing waits longer each time, so that it does not ask
                // the CMS and fill the log every few seconds for ever.
                ++row.Failures;
                FRetries.Add();
                const auto delay = RetryDelay(row.Failures);
                // After a first failure the delay is zero and NextTry is the epoch, so the row is
                // free again as soon as the cursor comes round.
                row.NextTry =
                    delay.count() > 0 ? FHost.Now() + delay : std::chrono::system_clock::time_point{};
                row.NextTryText = delay.count() > 0 ? FormatRowTime(row.NextTry) : "";
                if (delay.count() > 0)
                    WriteLog("Next Try---->>" + row.CWName + " at " + row.NextTryText + " after " +
                             std::to_string(row.Failures) + " failures");
            } else {
                row.Failures = 0;
                row.NextTry = {};
                row.NextTryText.clear();
            }
            FSender.ClearFileList();
        } catch (const std::exception&) {
            // The row shows its end already; the queue goes on rather than stopping for good.
            WriteLog("---->>Clear State Fail");
        }
        // The notification comes before the step, while FTaskListCount still names the row that
        // ended.
        Notify(FTaskListCount, TRowChange::Changed);
        ++FTaskListCount;
    } catch (const std::exception& e) {
        WriteLog(std::string("Change Upload State Error:") + e.what());
    }
    // Whatever happened above, no task is in progress any more.
    FTaskActive = false;
    // While the host is editing, the timer is left off here.
    if (!FHost.Editing()) {
        FHost.SetSelectTimer(true);
        WriteLog("Change Upload Timer State:Ture");
    }
}

// The row under the cursor is refused even when no task is active.
bool TTaskList::DeleteTask(int index) {
    if (index < 0 || index >= Count() || index == FTaskListCount) return false;
    const TUploadRow& gone = FRows[static_cast<size_t>(index)];
    // The listener and the index clean-up below both use gone, which refers into FRows and dangles
    // once the row is erased.
    if (OnRemoving) OnRemoving(gone);
    auto same = FByProcessingID.find(gone.ProcessingID);
    if (same != FByProcessingID.end()) {
        same->second.erase(gone.Serial);
        if (same->second.empty()) FByProcessingID.erase(same);
    }
    FRows.erase(FRows.begin() + index);
    // With the cursor at 3, deleting row 1 moves the cursor to 2, which is the same row as before.
    if (index < FTaskListCount) --FTaskListCount;
    Notify(index, TRowChange::Removed);
    return true;
}

// A row with nothing to reset causes no notification. After one failure NextTryText is still
// empty, which is why Failures is tested as well.
void TTaskList::ResetRetry(int index) {
    if (index < 0 || index >= Count()) return;
    TUploadRow& row = FRows[static_cast<size_t>(index)];
    if (row.Failures == 0 && row.NextTryText.empty()) return;
    row.Failures = 0;
    row.NextTry = {};
    row.NextTryText.clear();
    Notify(index, TRowChange::Progress);
}

// A late report that arrives after the task has ended is dropped, so it cannot overwrite the final
// state.
void TTaskList::ShowProgress(int percent) {
    if (!CurrentRow()) return;
    FRows[static_cast<size_t>(FTaskListCount)].State = FTexts.Uploading + " " + std::to_string(percent) + "%";
    Notify(FTaskListCount, TRowChange::Progress);
}

void TTaskList::SetCurrentState(const std::string& state) {
    if (!CurrentRow()) return;
    FRows[static_cast<size_t>(FTaskListCount)].State = state;
    Notify(FTaskListCount, TRowChange::Changed);
}

// Params and Target are set before ResetRetry, whose own notification already shows the row to
// listeners. ProcessingID is left alone, so FByProcessingID stays correct.
bool TTaskList::RewriteTask(int index, const std::string& params, const std::string& target) {
    if (index < 0 || index >= Count()) return false;
    TUploadRow& row = FRows[static_cast<size_t>(index)];
    row.Params = params;
    row.Target = target;
    row.Refused = false; // the edit may have named a trusted host; the selection checks again
    ResetRetry(index);   // an edited task is tried at its next turn, not after its back-off
    Notify(index, TRowChange::Changed);
    return true;
}

} // namespace kastrel::client
