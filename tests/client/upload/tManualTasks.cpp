// Tasks made by hand: the course and video dialogs, the batch over a folder tree and the
// edit of a failed task, over a real task list and real folders.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "client/upload/uCourseIndex.h"
#include "client/upload/uManualTasks.h"
#include "tests/client/upload/uUploadFakes.h"
#include "tests/support/uEnv.h"

using namespace kastrel::client;
using kastrel::testing::TFakeHost;
using kastrel::testing::TFakeSender;
using kastrel::testing::TTempFolder;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders first, because an ofstream cannot, so a test can name a nested
// file directly.
void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// Both arguments are "date time" in one string; the task parameters carry the two apart, so
// "2013-10-15 14:30:05" becomes ArrangeDate=2013-10-15 and StartTime=14:30:05.
std::string Index(const std::string& start, const std::string& stop) {
    return "<Info><Time>" + start + "</Time><StopTime>" + stop + "</StopTime></Info>";
}

// Answers like a user: OK with the scripted changes, or cancel.
class TScriptedDialogs : public ICourseDialogs {
public:
    // Returned only after the fields have been overwritten. A cancelled dialog therefore still
    // hands back changed values, and the caller has to discard them.
    bool ok = true;
    std::string coursePath, videoPath, videoDate, ip, port;
    TCourseDialogValues seenCourse;
    int updates = 0;

    bool AddCourse(TCourseDialogValues& v) override {
        // Copied before the changes below, so a test can see what the dialog was opened with.
        seenCourse = v;
        v.CoursePath = coursePath;
        v.WebIP = "10.1.1.1";
        return ok;
    }
    bool AddVideo(TVideoDialogValues& v) override {
        v.CoursePath = videoPath;
        // An empty videoDate keeps the date the caller put in.
        if (!videoDate.empty()) v.RecordDate = videoDate;
        v.Title = "Lecture";
        return ok;
    }
    bool UpdateInfo(std::string& i, std::string& p) override {
        // Counts cancelled dialogs too, so zero proves that none was opened.
        ++updates;
        i = ip;
        p = port;
        return ok;
    }
};

// Joins a real task list to recorded side effects: balloons and editing switches are kept in call
// order, while added and rewritten tasks go straight through to the list.
class TFakeManualHost : public IManualTaskHost {
public:
    TFakeManualHost() : tasks(texts, upload, sender) {}
    TTaskDefaults Defaults() const override { return defaults; }
    void SetDefaults(const TTaskDefaults& d) override { defaults = d; }
    void AddUploadTask(const std::string& params, const std::string& fileName) override {
        tasks.AddUploadTask(params, fileName);
    }
    void ShowBalloon(const std::string& text) override { balloons.push_back(text); }
    std::chrono::system_clock::time_point Now() const override { return upload.now; }
    const TTaskList& Tasks() const override { return tasks; }
    void SetEditing(bool e) override { editing.push_back(e); }
    void RewriteTask(int row, const std::string& params, const std::string& target) override {
        tasks.RewriteTask(row, params, target);
    }

    // texts, upload and sender must stay declared above tasks: members are constructed in
    // declaration order, and the constructor passes these three to the list.
    TStateTexts texts = StateTextsFrom(TLanguageTable(TLanguageSet::Other));
    TFakeHost upload;
    TFakeSender sender;
    TTaskList tasks;
    TTaskDefaults defaults{"Room1", "127.0.0.1", "80", "Math", "Teacher", "Kastrel"};
    std::vector<std::string> balloons;
    std::vector<bool> editing;
};

class ManualTasksTest : public ::testing::Test {
protected:
    void SetUp() override {
        kastrel::testing::SetEnv("TZ", "UTC");
        // Makes the C library read TZ again; without it a zone loaded earlier could shift the
        // times the tests expect.
        tzset();
        FillLanguageTable(TLanguageSet::Other);
    }
    TTempFolder tmp;
    TFakeManualHost host;
    TScriptedDialogs dialogs;
    TSchedule schedule;
    // Built from the three members above it, so it has to come last.
    TManualTasks manual{host, dialogs, schedule};
};

} // namespace

TEST_F(ManualTasksTest, CourseWithIndexTakesItsScheduleAndTheDialogsValues) {
    std::string course = tmp.Sub("c1");
    Write(course + "/index.xml", Index("2013-10-15 14:30:05", "2013-10-15 15:10:00"));
    dialogs.coursePath = course;
    schedule.FCoursePath = "/last";
    manual.actUploadCourseExecute();
    EXPECT_EQ(dialogs.seenCourse.CoursePath, "/last"); // the dialog starts with FCoursePath
    EXPECT_EQ(dialogs.seenCourse.WebPort, "80");
    ASSERT_EQ(host.tasks.Count(), 1);
    // RoomName, Port, CourseName, MainTeacher and Title come from the host's defaults, IP and Path
    // from the dialog, and the date and times from the index.
    EXPECT_EQ(host.tasks.Row(0).Params,
              "RoomName=Room1&IP=10.1.1.1&Port=80&Path=" + course +
                  "&ArrangeDate=2013-10-15&StartTime=14:30:05&StopTime=15:10:00&RoomID=0&IsDelete=0"
                  "&ScheduleID=0&CourseName=Math&MainTeacher=Teacher&Title=Kastrel");
    EXPECT_EQ(host.tasks.Row(0).Target, "10.1.1.1:80");
    EXPECT_EQ(host.defaults.WebIP, "10.1.1.1"); // kept in memory for the next task
    EXPECT_EQ(schedule.FCoursePath, course);
}

TEST_F(ManualTasksTest, CourseRefusedOrCancelled) {
    std::string bad = tmp.Sub("bad");
    // The file is spelled Index.xml here, while the balloon names index.xml; the batch test reads
    // schedules from the same capitalised spelling.
    Write(bad + "/Index.xml", "not xml");
    dialogs.coursePath = bad;
    manual.actUploadCourseExecute();
    EXPECT_EQ(host.tasks.Count(), 0);
    EXPECT_EQ(host.balloons, std::vector<std::string>{"Course Path:" + bad + "/index.xml Read Fail"});

    // The refused course came from a confirmed dialog, so the address is put back first; the check
    // below then concerns the cancel alone.
    host.defaults.WebIP = "127.0.0.1";
    dialogs.ok = false;
    dialogs.coursePath = tmp.Sub("c1");
    manual.actUploadCourseExecute();
    EXPECT_EQ(host.tasks.Count(), 0);
    EXPECT_EQ(host.defaults.WebIP, "127.0.0.1"); // cancel changes nothing
    // Neither the refused nor the cancelled course is remembered as the last path.
    EXPECT_EQ(schedule.FCoursePath, "");
}

TEST_F(ManualTasksTest, VideoTaskThenCourseWithoutIndexReusesItsDate) {
    fs::create_directories(tmp.Sub("rec"));
    // Only the folder is created. The task is added although lesson.avi does not exist on disk.
    dialogs.videoPath = tmp.Sub("rec/lesson.avi");
    dialogs.videoDate = "2013-10-20";
    manual.actUploadVideoExecute();
    ASSERT_EQ(host.tasks.Count(), 1);
    const TUploadRow& video = host.tasks.Row(0);
    EXPECT_EQ(video.Caption, tmp.Sub("rec")); // the folder, without a trailing separator
    EXPECT_EQ(video.FileName, "lesson.avi");  // a single-file task whatever its type
    // The date is the one typed in the dialog. A lone video has no index to give an end, so
    // StopTime stays empty but its key is still written.
    EXPECT_NE(video.Params.find("&ArrangeDate=2013-10-20&StartTime=06:30:05&StopTime=&"), std::string::npos)
        << video.Params;
    EXPECT_NE(video.Params.find("&Title=Lecture"), std::string::npos);

    dialogs.coursePath = tmp.Sub("rec");
    manual.actUploadCourseExecute();
    ASSERT_EQ(host.tasks.Count(), 2);
    // The folder holds no index, so the date and start time left by the video task are used again
    // instead of the course being refused.
    EXPECT_NE(host.tasks.Row(1).Params.find("&ArrangeDate=2013-10-20&StartTime=06:30:05&StopTime=&"),
              std::string::npos);
    // An empty FileName distinguishes a whole-folder task from the single-file task above.
    EXPECT_TRUE(host.tasks.Row(1).FileName.empty());
}

TEST_F(ManualTasksTest, VideoCancelledOrWithoutFileAddsNothing) {
    schedule.FCoursePath = "/old/file.mp4";
    dialogs.ok = false;
    dialogs.videoPath = tmp.Sub("x.mp4");
    manual.actUploadVideoExecute();
    EXPECT_EQ(host.defaults.Title, "Kastrel"); // the cancelled dialog changed nothing
    dialogs.ok = true;
    dialogs.videoPath = ""; // OK with an empty path field
    manual.actUploadVideoExecute();
    EXPECT_EQ(host.tasks.Count(), 0);
}

TEST_F(ManualTasksTest, BatchOverThreeFoldersWithOneBad) {
    std::string root = tmp.Sub("term");
    // The three folders differ only in their index: a and c are readable, b is broken XML.
    for (const char* c : {"a", "b", "c"}) Write(root + "/" + c + "/Video1.mp4", "v");
    Write(root + "/a/Index.xml", Index("2013-10-01 08:00:00", "2013-10-01 09:00:00"));
    Write(root + "/b/Index.xml", "<Info><Time>broken");
    Write(root + "/c/Index.xml", Index("2013-10-03 10:00:00", "2013-10-03 11:00:00"));
    dialogs.coursePath = root; // no trailing separator: one is added
    // One dialog picks the root, and its subfolders become separate tasks. The broken b costs a
    // balloon but does not stop the run, so c still follows a in the list.
    manual.N4Click();
    ASSERT_EQ(host.tasks.Count(), 2);
    EXPECT_EQ(host.tasks.Row(0).Caption, root + "/a");
    EXPECT_EQ(host.tasks.Row(1).Caption, root + "/c");
    EXPECT_NE(host.tasks.Row(1).Params.find("&ArrangeDate=2013-10-03&StartTime=10:00:00&StopTime=11:00:00&"),
              std::string::npos);
    EXPECT_EQ(host.balloons, std::vector<std::string>{"Course Path:" + root + "/b/index.xml Read Fail"});
}

TEST_F(ManualTasksTest, EditOfAFailedTaskRewritesItConfirmedOrNot) {
    // Carries values that differ from the defaults, plus three trailing fields (ProcessingID,
    // FKResourceID, CWName) that a rebuilt string does not contain.
    const std::string old =
        "RoomName=R 1&IP=10.0.0.5&Port=80&Path=/rec/c&ArrangeDate=2013-10-15&StartTime=08:00"
        "&StopTime=09:00&RoomID=7&IsDelete=1&ScheduleID=3&CourseName=Math&MainTeacher=Li"
        "&Title=Old&ProcessingID=42&FKResourceID=9&CWName=CW1";
    host.tasks.AddUploadTask(old);
    host.tasks.AddUploadTask(old);
    host.tasks.FTaskListCount = 0;
    // Selecting makes row 0 the current task, and the state change on the next line applies to
    // that one; row 1 keeps waiting.
    host.tasks.SelectNextTask(true);
    host.tasks.ChangeTaskState("Fail", host.texts.Failed); // row 0 failed, row 1 waiting

    manual.lvUploadInfoDblClick(1); // waiting: nothing
    // -1 stands for a double click that hits no row; it must be ignored before any row is looked
    // up.
    manual.lvUploadInfoDblClick(-1);
    EXPECT_EQ(dialogs.updates, 0);
    EXPECT_TRUE(host.editing.empty());

    // Only IP, Port and Title differ from the old string, apart from the dropped trailing fields.
    // The address comes from the dialog, and the title is the default "Kastrel" instead of "Old".
    const std::string rebuilt = "RoomName=R 1&IP=10.9.9.9&Port=8080&Path=/rec/c&ArrangeDate=2013-10-15"
                                "&StartTime=08:00&StopTime=09:00&RoomID=7&IsDelete=1&ScheduleID=3"
                                "&CourseName=Math&MainTeacher=Li&Title=Kastrel";
    dialogs.ip = "10.9.9.9";
    dialogs.port = "8080";
    manual.lvUploadInfoDblClick(0);
    EXPECT_EQ(host.tasks.Row(0).Params, rebuilt);
    EXPECT_EQ(host.tasks.Row(0).Target, "10.9.9.9:8080");
    EXPECT_EQ(host.tasks.Row(0).State, host.texts.Failed);
    // CWName and ProcessingID are gone from Params but survive in the row itself, so the rewrite
    // must not clear them.
    EXPECT_EQ(host.tasks.Row(0).CWName, "CW1");
    EXPECT_EQ(host.tasks.Row(0).ProcessingID, "42");
    // Editing is switched on once and off again, and the ignored clicks above added nothing. The
    // off call matters: without it the host would stay in editing mode.
    EXPECT_EQ(host.editing, (std::vector<bool>{true, false}));

    // Cancelled: the old address stays, the string is rebuilt all the same.
    host.tasks.RewriteTask(0, old, "10.0.0.5:80");
    dialogs.ok = false;
    manual.lvUploadInfoDblClick(0);
    EXPECT_EQ(host.tasks.Row(0).Params, "RoomName=R 1&IP=10.0.0.5&Port=80&Path=/rec/c&ArrangeDate=2013-10-15"
                                        "&StartTime=08:00&StopTime=09:00&RoomID=7&IsDelete=1&ScheduleID=3"
                                        "&CourseName=Math&MainTeacher=Li&Title=Kastrel");
}

TEST(ManualTaskRules, UpdateRefusal) {
    // The refusal wording comes from the language table, so it has to be filled before the texts
    // are compared.
    FillLanguageTable(TLanguageSet::Other);
    EXPECT_EQ(UpdateInfoRefusal("", "80"), "CMS Server and CMS Port Not Nill");
    EXPECT_EQ(UpdateInfoRefusal("10.0.0.1", ""), "CMS Server and CMS Port Not Nill");
    // An empty result means the address is accepted; one missing value of the two is enough for a
    // refusal.
    EXPECT_EQ(UpdateInfoRefusal("10.0.0.1", "80"), "");
}
