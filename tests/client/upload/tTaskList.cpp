// The task list: rows, the queue rule of the selection timer, the state change that ends a
// task, deletion around the row in progress.
#include <gtest/gtest.h>

#include "client/upload/uTaskList.h"
#include "tests/client/upload/uUploadFakes.h"
#include "tests/support/uEnv.h"

using namespace kastrel::client;
using kastrel::testing::TFakeHost;
using kastrel::testing::TFakeSender;

namespace {

std::string Task(const std::string& path, const std::string& extra = "") {
    return "RoomName=Room 1&IP=192.168.1.9&Port=8080&Path=" + path +
           "&ArrangeDate=2013-10-15&StartTime=08:00:00&StopTime=09:00:00&RoomID=7&IsDelete=0&ScheduleID=3" +
           extra;
}

class TaskListTest : public ::testing::Test {
protected:
    void SetUp() override {
        kastrel::testing::SetEnv("TZ", "UTC");
        tzset();
    }
    TStateTexts texts = StateTextsFrom(TLanguageTable(TLanguageSet::Other));
    TFakeHost host;
    TFakeSender sender;
    TTaskList list{texts, host, sender};

    // Rows in the given states: D done, F failed, W waiting.
    void Fill(TTaskList& l, const std::string& states) {
        for (char c : states) {
            ASSERT_TRUE(l.AddUploadTask(Task("/rec/c" + std::to_string(l.Count()))));
            l.FTaskListCount = l.Count() - 1;
            if (c == 'W') continue;
            ASSERT_TRUE(l.SelectNextTask(true));
            l.ChangeTaskState(c == 'D' ? texts.Succeeded : texts.Failed,
                              c == 'D' ? texts.Succeeded + " 100%" : texts.Failed);
        }
        host.uploadStarts = 0;
    }
};

} // namespace

TEST_F(TaskListTest, AddUploadTaskRows) {
    struct {
        std::string path, fileArg, extra;
        bool added;
        std::string fileName, cwName, processingId;
    } cases[] = {
        {"D:\\Rec\\Video1.MP4", "", "", true, "Video1.MP4", "", "0"},
        {"D:\\Rec\\a.b.mp4", "", "", true, "", "", "0"}, // the part from the first dot is ".b.mp4"
        {"/rec/Video1.mp4", "", "", true, "Video1.mp4", "", "0"},
        {"/rec/course", "clip.avi", "&ProcessingID=42&CWName=X", true, "clip.avi", "X", "42"},
        {" \t ", "", "", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int before = list.Count();
        EXPECT_EQ(list.AddUploadTask(Task(c.path, c.extra), c.fileArg), c.added);
        if (!c.added) {
            EXPECT_EQ(list.Count(), before);
            continue;
        }
        const TUploadRow& r = list.Row(list.Count() - 1);
        EXPECT_EQ(r.Caption, c.path);
        EXPECT_EQ(r.Target, "192.168.1.9:8080");
        EXPECT_EQ(r.State, "Wait For");
        EXPECT_EQ(r.Time, "");
        EXPECT_EQ(r.Error, "Null");
        EXPECT_EQ(r.Params, Task(c.path, c.extra));
        EXPECT_EQ(r.FileName, c.fileName);
        EXPECT_EQ(r.CWName, c.cwName);
        EXPECT_EQ(r.ProcessingID, c.processingId);
    }
}

TEST_F(TaskListTest, QueueRule) {
    struct {
        const char* rows;
        int start;
        bool allowed;
        bool started;
        int after;
    } cases[] = {
        {"DFW", 0, true, true, 1},  // done rows are skipped, a failed row is retried
        {"DDD", 0, true, false, 0}, // all done: walk to the end, back to the top, nothing starts
        {"WWW", 3, true, false, 0}, // past the end: back to the top for the next tick
        {"WWD", 2, true, false, 0}, // the rest is done: wrap around
        {"WFW", 1, true, true, 1},
        {"WWW", 0, false, false, 0}, // outside the timed-upload window nothing happens
        {"", 0, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rows) + " from " + std::to_string(c.start));
        TTaskList l{texts, host, sender};
        Fill(l, c.rows);
        l.FTaskListCount = c.start;
        EXPECT_EQ(l.SelectNextTask(c.allowed), c.started);
        EXPECT_EQ(l.FTaskListCount, c.after);
        EXPECT_EQ(host.uploadStarts, c.started ? 1 : 0);
        if (c.started) {
            EXPECT_EQ(l.Row(c.after).State, "Upload");
        }
    }
}

TEST_F(TaskListTest, SelectionStartsTheRowAndStateChangeEndsIt) {
    list.AddUploadTask(Task("/rec/Video1.mp4", "&CourseName=数学&Editer=&VideoQality=1"));
    list.AddUploadTask(Task("/rec/second"));
    ASSERT_TRUE(list.SelectNextTask(true));
    const TUploadRow& r = list.Row(0);
    EXPECT_FALSE(host.selectTimer);
    EXPECT_EQ(r.State, "Upload");
    EXPECT_EQ(r.Time, "2013-10-15 06:30:05");
    EXPECT_EQ(r.CWName, "CW20131015063005");
    EXPECT_EQ(list.FCurTask.Path, "/rec/"); // a .mp4 Path is cut to its folder
    EXPECT_EQ(list.FCurTask.EncodedRoomName, "%52%6F%6F%6D%20%31");
    EXPECT_EQ(list.FCurTask.EncodedCourseName, "%E6%95%B0%E5%AD%A6");
    EXPECT_EQ(list.FCurTask.Editer, "0");
    EXPECT_EQ(list.FCurTask.VideoQality, "1");
    EXPECT_EQ(list.FCurTask.FKResourceID, "0");
    EXPECT_TRUE(list.TaskActive());
    EXPECT_FALSE(list.SelectNextTask(true)); // one task at a time

    sender.files = {"a", "b"};
    host.progressTimer = true;
    list.ChangeTaskState("Get CMS Info Fail", texts.Failed);
    EXPECT_EQ(r.State, "Fail");
    EXPECT_EQ(r.Error, "Get CMS Info Fail");
    EXPECT_EQ(r.Message, "Get CMS Info Fail");
    EXPECT_EQ(host.balloons.back(), "Course Path:/rec/Video1.mp4Get CMS Info Fail");
    EXPECT_TRUE(sender.files.empty());
    EXPECT_FALSE(host.progressTimer);
    EXPECT_TRUE(host.selectTimer);
    EXPECT_EQ(list.FTaskListCount, 1);
    EXPECT_FALSE(list.TaskActive());

    // The second row succeeds; its error column stays "Null".
    ASSERT_TRUE(list.SelectNextTask(true));
    list.ChangeTaskState(texts.Succeeded, texts.Succeeded + " 100%");
    EXPECT_EQ(list.Row(1).State, "Succeed 100%");
    EXPECT_EQ(list.Row(1).Error, "Null");
    EXPECT_TRUE(list.IsDone(1));
    EXPECT_EQ(list.FTaskListCount, 2);

    // After the last row: one tick back to the top, the next retries the failed row with its CW name.
    EXPECT_FALSE(list.SelectNextTask(true));
    EXPECT_EQ(list.FTaskListCount, 0);
    host.now += std::chrono::hours(1);
    ASSERT_TRUE(list.SelectNextTask(true));
    EXPECT_EQ(list.FTaskListCount, 0);
    EXPECT_EQ(list.Row(0).CWName, "CW20131015063005");
    EXPECT_EQ(list.Row(0).Time, "2013-10-15 07:30:05");
}

TEST_F(TaskListTest, StateChangeWhileEditingDoesNotRearm) {
    list.AddUploadTask(Task("/rec/a"));
    ASSERT_TRUE(list.SelectNextTask(true));
    host.editing = true;
    list.ChangeTaskState(texts.SendFail, texts.Failed);
    EXPECT_FALSE(host.selectTimer);
    EXPECT_FALSE(list.TaskActive()); // so the owner can re-arm when the dialog closes
}

TEST_F(TaskListTest, QueueGoesOnWhenClearingTheStateFails) {
    list.AddUploadTask(Task("/rec/a"));
    list.AddUploadTask(Task("/rec/b"));
    ASSERT_TRUE(list.SelectNextTask(true));
    sender.throwOnClear = true;
    list.ChangeTaskState(texts.SendFail, texts.Failed);
    EXPECT_EQ(list.Row(0).State, "Fail");
    EXPECT_EQ(list.FTaskListCount, 1);
    EXPECT_TRUE(host.selectTimer);
    sender.throwOnClear = false;
    EXPECT_TRUE(list.SelectNextTask(true));
    EXPECT_EQ(list.FTaskListCount, 1);
}

TEST_F(TaskListTest, DoneTestLooksAtTheTextBeforeTheFirstBlank) {
    EXPECT_TRUE(TTaskList::IsDoneText("Succeed 100%", "Succeed"));
    EXPECT_TRUE(TTaskList::IsDoneText("上传成功 100%", "上传成功"));
    EXPECT_FALSE(TTaskList::IsDoneText("Succeed", "Succeed")); // no blank: never done
    EXPECT_FALSE(TTaskList::IsDoneText("Upload 45%", "Succeed"));
    EXPECT_FALSE(TTaskList::IsDoneText("Wait For", "Succeed"));
}

TEST_F(TaskListTest, DeletionAroundTheCurrentRow) {
    for (int i = 0; i < 4; ++i) list.AddUploadTask(Task("/rec/r" + std::to_string(i)));
    list.FTaskListCount = 2;
    EXPECT_FALSE(list.DeleteTask(2)); // the row at FTaskListCount, even with no task running
    EXPECT_TRUE(list.DeleteTask(0));  // above: the same row stays current
    EXPECT_EQ(list.FTaskListCount, 1);
    EXPECT_EQ(list.Row(1).Caption, "/rec/r2");
    EXPECT_TRUE(list.DeleteTask(2)); // below: the index stays
    EXPECT_EQ(list.FTaskListCount, 1);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_FALSE(list.DeleteTask(5));
}

TEST_F(TaskListTest, ProgressShowsPercentOnlyWhileATaskRuns) {
    list.AddUploadTask(Task("/rec/a"));
    list.ShowProgress(45);
    EXPECT_EQ(list.Row(0).State, "Wait For");
    list.SelectNextTask(true);
    list.ShowProgress(45);
    EXPECT_EQ(list.Row(0).State, "Upload 45%");
}

TEST(CourseInfoRec, ParseTaskBasicsKeepsPathAndFillsOnlyTheFirstTen) {
    TCourseInfoRec r = ParseTaskBasics("RoomName=R&IP=1.2.3.4&Port=80&Path=D:\\Rec\\V.mp4&ArrangeDate=d&"
                                       "StartTime=s&StopTime=t&RoomID=9&IsDelete=1"
                                       "&ScheduleID=5&Editer=3&CourseName=C");
    EXPECT_EQ(r.Path, "D:\\Rec\\V.mp4");
    EXPECT_EQ(r.RoomName, "R");
    EXPECT_EQ(r.ScheduleID, "5");
    EXPECT_EQ(r.IsDelete, "1");
    EXPECT_EQ(r.Editer, "");
    EXPECT_EQ(r.EncodedCourseName, "");
    TCourseInfoRec full;
    LoadCurrentTask(full, "RoomName=R&IP=1.2.3.4&Port=80&Path=D:\\Rec\\V.mp4&ArrangeDate=d");
    EXPECT_EQ(full.Path, "D:\\Rec\\");
}

// A row that keeps failing waits longer each time (10 s doubling, up to 10 minutes) and
// shows when it comes again; a success, a new command for its item or an edit ends the wait.
TEST_F(TaskListTest, RepeatedFailuresBackOff) {
    using std::chrono::seconds;
    EXPECT_EQ(RetryDelay(1), seconds(0));
    EXPECT_EQ(RetryDelay(2), seconds(10));
    EXPECT_EQ(RetryDelay(3), seconds(20));
    EXPECT_EQ(RetryDelay(7), seconds(320));
    EXPECT_EQ(RetryDelay(8), seconds(600));
    EXPECT_EQ(RetryDelay(1000), seconds(600));

    ASSERT_TRUE(list.AddUploadTask(Task("/rec/a", "&ProcessingID=P7")));
    auto fail = [&] {
        EXPECT_TRUE(list.SelectNextTask(true));
        list.ChangeTaskState(texts.SendFail, texts.Failed);
        list.SelectNextTask(true); // past the end: back to the top
    };
    fail();
    EXPECT_EQ(list.Row(0).NextTryText, ""); // the first failure is tried on the next pass
    fail();
    EXPECT_EQ(list.Row(0).NextTryText, "2013-10-15 06:30:15");
    host.now += seconds(9);
    EXPECT_FALSE(list.SelectNextTask(true));
    EXPECT_EQ(list.FTaskListCount, 0);
    host.now += seconds(1);
    fail();
    EXPECT_EQ(list.Row(0).NextTryText, "2013-10-15 06:30:35"); // 20 s after the third
    EXPECT_FALSE(list.SelectNextTask(true));

    // An edit of the row: it is tried at once and counting starts again.
    ASSERT_TRUE(list.RewriteTask(0, list.Row(0).Params, list.Row(0).Target));
    EXPECT_EQ(list.Row(0).NextTryText, "");
    EXPECT_EQ(list.Row(0).Failures, 0);
    fail();
    EXPECT_EQ(list.Row(0).NextTryText, "");
    fail();
    ASSERT_NE(list.Row(0).NextTryText, "");

    // The CMS sends the item again: its row is tried at once.
    ASSERT_TRUE(list.AddUploadTask(Task("/rec/a", "&ProcessingID=P7")));
    EXPECT_EQ(list.Row(0).NextTryText, "");
    EXPECT_TRUE(list.SelectNextTask(true));
    EXPECT_EQ(list.FTaskListCount, 0);
    list.ChangeTaskState(texts.Succeeded, texts.Succeeded + " 100%");
    EXPECT_EQ(list.Row(0).Failures, 0);
}
