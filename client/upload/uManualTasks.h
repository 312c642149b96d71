#pragma once
// Tasks made by hand from the upload list's pop-up menu: one course folder, one video file,
// every course folder under a chosen folder, and the edit of a failed task's CMS address.
// Main thread only; the dialogs are modal and the timers run on while they are open.
#include <chrono>
#include <string>

#include "client/upload/uTaskList.h"
#include "client/upload/uTaskTemplate.h"

namespace kastrel::client {

// TAddCourseForm: the fields as prefilled; on OK they hold what the user confirmed.
struct TCourseDialogValues {
    std::string WebIP, WebPort, CourseName, RoomName, CoursePath;
};
// TAddVideoForm; RecordDate is "YYYY-MM-DD" (the picker's date).
struct TVideoDialogValues {
    std::string WebIP, WebPort, CourseName, MainTeacher, RoomName, RecordDate, Title, CoursePath;
};

// The three dialogs of hand-made tasks. The GUI asks the user; headless confirms what they
// were opened with.
class ICourseDialogs {
public:
    virtual ~ICourseDialogs() = default;
    virtual bool AddCourse(TCourseDialogValues& values) = 0; // false on cancel
    virtual bool AddVideo(TVideoDialogValues& values) = 0;   // false on cancel
    // TUpdateInfoForm: edtServerIP, edtServerPort; false on cancel. OK is refused while a
    // field is empty (UpdateInfoRefusal).
    virtual bool UpdateInfo(std::string& ip, std::string& port) = 0;
};

// Why the update dialog may not close with OK: the text of key 54 while either field is
// empty, else empty.
std::string UpdateInfoRefusal(const std::string& ip, const std::string& port);

// What the actions need from the main controller.
class IManualTaskHost {
public:
    virtual ~IManualTaskHost() = default;
    virtual TTaskDefaults Defaults() const = 0;
    virtual void SetDefaults(const TTaskDefaults& defaults) = 0; // in memory; saved at exit
    virtual void AddUploadTask(const std::string& params, const std::string& fileName) = 0;
    virtual void ShowBalloon(const std::string& text) = 0;
    virtual std::chrono::system_clock::time_point Now() const = 0;
    virtual const TTaskList& Tasks() const = 0;
    // FEditing; clearing it re-arms the selection when no task is running.
    virtual void SetEditing(bool editing) = 0;
    // A row's parameter string and target column, state and other columns kept.
    virtual void RewriteTask(int row, const std::string& params, const std::string& target) = 0;
};

class TManualTasks {
public:
    TManualTasks(IManualTaskHost& host, ICourseDialogs& dialogs, TSchedule& schedule);

    void actUploadCourseExecute(); // one course folder
    void actUploadVideoExecute();  // one video file, a single-file task
    void N4Click();                // every course folder under the chosen one
    // The edit of the selected row (-1: none); only a row whose state is exactly Failed.
    void lvUploadInfoDblClick(int selectedRow);

    // The chosen folder, or empty on cancel; OK takes the four configured values.
    std::string ShowAddCourseDialog();
    // OK: configured values, FCoursePath and the record date; cancel changes nothing.
    bool ShowAddVideoDialog(std::string& recordDate);
    bool ShowUpdateInfoDialog(TCourseInfoRec& task);

private:
    void ReadFailBalloon(const std::string& folder);

    IManualTaskHost& FHost;
    ICourseDialogs& FDialogs;
    TSchedule& FSchedule;
};

// "YYYY-MM-DD" and "HH:MM:SS" of a local time.
std::string FormatLocalDate(std::chrono::system_clock::time_point t);
std::string FormatLocalTime(std::chrono::system_clock::time_point t);

} // namespace kastrel::client
