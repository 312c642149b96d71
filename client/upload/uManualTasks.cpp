/*
 * Turns the menu actions into upload tasks. A dialog opens on a copy of the host's defaults, and
 * confirmed values go back into them before the task string is built from the defaults and the
 * schedule. That schedule is shared: reading an index file fills it, the video action overwrites
 * its date and times, and its FCoursePath prefills the next course dialog. Editing a failed row
 * leaves defaults and schedule alone and rewrites the row's parameters instead.
 */
#include "client/upload/uManualTasks.h"

#include <vector>

#include "client/texts/uLanguage.h"
#include "client/upload/uCourseIndex.h"
#include "common/uPaths.h"

namespace kastrel::client {

namespace {

// The folder part of a file path without its trailing separator.
std::string FolderOf(const std::string& path) {
    // Either separator counts: "D:\rec/a.mp4" gives "D:\rec", while a bare "a.mp4" gives an empty
    // folder.
    size_t sep = path.find_last_of("\\/");
    return sep == std::string::npos ? "" : path.substr(0, sep);
}

} // namespace

// "YYYY-MM-DD HH:MM:SS" cut into its two parts.
std::string FormatLocalDate(std::chrono::system_clock::time_point t) {
    return FormatRowTime(t).substr(0, 10);
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t) {
    // Index 11 skips the ten date characters and the blank after them.
    return FormatRowTime(t).substr(11);
}

std::string UpdateInfoRefusal(const std::string& ip, const std::string& port) {
    return ip.empty() || port.empty() ? LangText(54) : "";
}

TManualTasks::TManualTasks(IManualTaskHost& host, ICourseDialogs& dialogs, TSchedule& schedule)
    : FHost(host), FDialogs(dialogs), FSchedule(schedule) {}

void TManualTasks::ReadFailBalloon(const std::string& folder) {
    FHost.ShowBalloon(FHost.Tasks().Texts().CoursePathPrefix + JoinPath(folder, "index.xml") + " Read Fail");
}

std::string TManualTasks::ShowAddCourseDialog() {
    TTaskDefaults d = FHost.Defaults();
    // The dialog edits this copy, so a cancel leaves the defaults as they were; MainTeacher and
    // Title, which it doesn't offer, survive in d.
    TCourseDialogValues v{d.WebIP, d.WebPort, d.CourseName, d.RoomName, FSchedule.FCoursePath};
    if (!FDialogs.AddCourse(v)) return "";
    d.WebIP = v.WebIP;
    d.WebPort = v.WebPort;
    d.CourseName = v.CourseName;
    d.RoomName = v.RoomName;
    FHost.SetDefaults(d);
    return v.CoursePath;
}

bool TManualTasks::ShowAddVideoDialog(std::string& recordDate) {
    TTaskDefaults d = FHost.Defaults();
    TVideoDialogValues v{d.WebIP,      d.WebPort,
                         d.CourseName, d.MainTeacher,
                         d.RoomName,   FormatLocalDate(FHost.Now()),
                         d.Title,      FSchedule.FCoursePath};
    if (!FDialogs.AddVideo(v)) return false;
    d.WebIP = v.WebIP;
    d.WebPort = v.WebPort;
    d.CourseName = v.CourseName;
    d.MainTeacher = v.MainTeacher;
    d.RoomName = v.RoomName;
    d.Title = v.Title;
    FHost.SetDefaults(d);
    recordDate = v.RecordDate;
    FSchedule.FCoursePath = v.CoursePath;
    return true;
}

bool TManualTasks::ShowUpdateInfoDialog(TCourseInfoRec& task) {
    std::string ip = task.IP, port = task.Port;
    if (!FDialogs.UpdateInfo(ip, port)) return false;
    task.IP = ip;
    task.Port = port;
    return true;
}

void TManualTasks::actUploadCourseExecute() {
    // A cancel returns an empty string, which also clears the remembered path.
    FSchedule.FCoursePath = ShowAddCourseDialog();
    if (FSchedule.FCoursePath.empty()) return;
    // Without an index file the schedule values of the last course or video stand.
    if (!FindIndexFile(FSchedule.FCoursePath).empty() &&
        !ReadIndexXml(JoinPath(FSchedule.FCoursePath, "index.xml"), FSchedule)) {
        ReadFailBalloon(FSchedule.FCoursePath);
        return;
    }
    FHost.AddUploadTask(BuildCourseTask(FHost.Defaults(), FSchedule, FSchedule.FCoursePath), "");
}

void TManualTasks::actUploadVideoExecute() {
    // Cleared before the dialog opens, so it starts without a file and the previous course folder
    // can't be taken for one.
    FSchedule.FCoursePath.clear();
    std::string recordDate;
    if (!ShowAddVideoDialog(recordDate) || FSchedule.FCoursePath.empty()) return;
    // FCoursePath holds a file here, so the task gets its folder and the file name separately.
    std::string folder = FolderOf(FSchedule.FCoursePath);
    FSchedule.FArrangeDate = recordDate;
    FSchedule.FStartTime = FormatLocalTime(FHost.Now());
    // Reset so that the stop time of a course read earlier doesn't end up in this task.
    FSchedule.FStopTime.clear();
    FHost.AddUploadTask(BuildCourseTask(FHost.Defaults(), FSchedule, folder),
                        ExtractFileName(FSchedule.FCoursePath));
}

void TManualTasks::N4Click() {
    std::string folder = ShowAddCourseDialog();
    if (folder.empty()) return;
    std::vector<std::string> found;
    FindCourseFolders(IncludeTrailingSeparator(folder), found);
    // Every course is read into the same FSchedule, so its task is built before the next read. An
    // unreadable index costs just its own course.
    for (const std::string& course : found) {
        if (ReadIndexXml(JoinPath(course, "index.xml"), FSchedule))
            FHost.AddUploadTask(BuildCourseTask(FHost.Defaults(), FSchedule, course), "");
        else
            ReadFailBalloon(course);
    }
}

void TManualTasks::lvUploadInfoDblClick(int selectedRow) {
    const TTaskList& tasks = FHost.Tasks();
    if (selectedRow < 0 || selectedRow >= tasks.Count() ||
        tasks.Row(selectedRow).State != tasks.Texts().Failed)
        return;
    FHost.SetEditing(true);
    // A copy, because the list can grow while the dialog is open.
    const std::string oldParams = tasks.Row(selectedRow).Params;
    TCourseInfoRec task = ParseTaskBasics(oldParams);
    ShowUpdateInfoDialog(task);
    // Confirmed or not, the row is rebuilt from the template: the title becomes the
    // configured one and keys outside the template are dropped. Rows are only appended
    // while the dialog is open, so the index still names the same row.
    FHost.RewriteTask(selectedRow, BuildEditedTask(oldParams, task, FHost.Defaults().Title),
                      task.IP + ":" + task.Port);
    // Comes after the rewrite because clearing the flag can re-arm the selection, which should
    // find the new address in the row.
    FHost.SetEditing(false);
}

} // namespace kastrel::client
