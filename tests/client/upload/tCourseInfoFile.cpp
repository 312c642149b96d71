// The task file: what is stored per row and what comes back after a restart.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "client/upload/uCourseInfoFile.h"
#include "common/uFileUtil.h"
#include "tests/client/upload/uUploadFakes.h"

using namespace kastrel::client;
using namespace kastrel::testing;

namespace {

std::string Task(const std::string& path, const std::string& extra = "") {
    return "RoomName=Room1&IP=10.0.0.2&Port=80&Path=" + path + "&ArrangeDate=2013-10-15&RoomID=7" + extra;
}

std::vector<std::string> InfoTexts(const std::string& file) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_file(file.c_str()));
    std::vector<std::string> out;
    for (auto n : doc.child("CourseInfo").child("CourseIndex").children("Info"))
        out.push_back(n.text().get());
    return out;
}

class CourseInfoFileTest : public ::testing::Test {
protected:
    TTempFolder tmp;
    TStateTexts texts = StateTextsFrom(TLanguageTable(TLanguageSet::Chinese));
    TFakeHost host;
    TFakeSender sender;
    std::string file = tmp.Sub("CourseInfo.xml");
};

} // namespace

TEST_F(CourseInfoFileTest, RoundTripOfFolderAndSingleFileTasks) {
    TTaskList list{texts, host, sender};
    list.AddUploadTask(Task("/rec/done"));                                // 0: will succeed
    list.AddUploadTask(Task("/rec/course 1"));                            // 1: in progress at 45%
    list.AddUploadTask(Task("/rec/videos"), "My \"best\" clip & co.avi"); // 2: single file, dialog style
    list.AddUploadTask(Task("/rec/Video1.mp4"));                          // 3: single file by Path
    list.AddUploadTask(Task("/rec/given", "&CWName=CWGIVEN"));            // 4: own CW name
    ASSERT_TRUE(list.SelectNextTask(true));
    list.ChangeTaskState(texts.Succeeded, texts.Succeeded + " 100%");
    ASSERT_TRUE(list.SelectNextTask(true));
    list.ShowProgress(45);
    ASSERT_EQ(list.Row(1).State, "正在上传 45%");
    const std::string cw = list.Row(1).CWName;
    ASSERT_FALSE(cw.empty());

    ASSERT_TRUE(SaveTaskList(file, list.Rows(), texts.Succeeded));
    auto infos = InfoTexts(file);
    ASSERT_EQ(infos.size(), 4u); // the done row is not written
    EXPECT_EQ(infos[0], Task("/rec/course 1") + "&CWName=" + cw);
    EXPECT_EQ(infos[3], Task("/rec/given", "&CWName=CWGIVEN")); // its own suffix already

    TTaskList back{texts, host, sender};
    LoadTaskList(file, [&](const std::string& text) { back.AddUploadTask(text); });
    ASSERT_EQ(back.Count(), 4);
    EXPECT_EQ(back.Row(0).Caption, "/rec/course 1");
    EXPECT_EQ(back.Row(0).State, "等待上传");
    EXPECT_EQ(back.Row(0).CWName, cw);
    EXPECT_EQ(back.Row(1).Caption, "/rec/videos");
    EXPECT_EQ(back.Row(1).FileName, "My \"best\" clip & co.avi");
    EXPECT_EQ(back.Row(1).CWName, "");
    EXPECT_EQ(back.Row(2).FileName, "Video1.mp4");
    EXPECT_EQ(back.Row(3).CWName, "CWGIVEN");

    // Saving the restored list stores the same texts: nothing grows from run to run.
    const std::string first = kastrel::ReadFile(file);
    ASSERT_TRUE(SaveTaskList(file, back.Rows(), texts.Succeeded));
    EXPECT_EQ(kastrel::ReadFile(file), first);
}

TEST_F(CourseInfoFileTest, DocumentShape) {
    TTaskList list{texts, host, sender};
    list.AddUploadTask(Task("/rec/a"));
    ASSERT_TRUE(SaveTaskList(file, list.Rows(), texts.Succeeded));
    const std::string text = kastrel::ReadFile(file);
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
    EXPECT_NE(text.find("<CourseInfo>"), std::string::npos);
    EXPECT_NE(text.find("<Info>RoomName=Room1&amp;IP=10.0.0.2"), std::string::npos);
}

TEST_F(CourseInfoFileTest, BadFilesLoadNothingAndFailedSavesReportFalse) {
    int calls = 0;
    auto count = [&](const std::string&) { ++calls; };
    LoadTaskList(tmp.Sub("missing.xml"), count);
    kastrel::WriteFileAtomic(file, "<CourseInfo><CourseIndex><Info>x</Info>");
    LoadTaskList(file, count);
    kastrel::WriteFileAtomic(file, "<Other><CourseIndex><Info>x</Info></CourseIndex></Other>");
    LoadTaskList(file, count);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(SaveTaskList(tmp.Sub("no/such/folder/CourseInfo.xml"), {}, texts.Succeeded));
}

// Each restart reads the file, selects the task and writes it again: the CW name it got at
// its first selection is the one it keeps, and the text carries it once.
TEST_F(CourseInfoFileTest, CWNameSurvivesRestartsOfANeverSelectedTask) {
    {
        TTaskList list{texts, host, sender};
        list.AddUploadTask(Task("/rec/a"));
        list.AddUploadTask(Task("/rec/videos"), "clip.avi");
        ASSERT_TRUE(SaveTaskList(file, list.Rows(), texts.Succeeded));
    }
    std::vector<std::string> names;
    for (int run = 0; run < 3; ++run) {
        host.now += std::chrono::seconds(7); // a later start would make another name
        TTaskList list{texts, host, sender};
        LoadTaskList(file, [&](const std::string& text) { list.AddUploadTask(text); });
        ASSERT_EQ(list.Count(), 2);
        for (int i = 0; i < 2; ++i) {
            list.FTaskListCount = i;
            ASSERT_TRUE(list.SelectNextTask(true));
            list.ChangeTaskState(texts.SendFail, texts.Failed);
        }
        if (names.empty()) names = {list.Row(0).CWName, list.Row(1).CWName};
        EXPECT_EQ(list.Row(0).CWName, names[0]) << "run " << run;
        EXPECT_EQ(list.Row(1).CWName, names[1]) << "run " << run;
        EXPECT_EQ(list.Row(1).FileName, "clip.avi");
        ASSERT_TRUE(SaveTaskList(file, list.Rows(), texts.Succeeded));
    }
    auto infos = InfoTexts(file);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0], Task("/rec/a") + "&CWName=" + names[0]);
    EXPECT_EQ(infos[1], Task("/rec/videos") + "&CWName=" + names[1] + "&\"FileName=clip.avi\"");
}

// Files written by the faulty build name the key several times, the first one empty.
TEST_F(CourseInfoFileTest, RepeatedCWNameItemsOfOldFilesCollapseToTheFirstName) {
    TTaskList list{texts, host, sender};
    list.AddUploadTask(Task("/rec/a", "&CWName=&CWName=CW20261218112658&CWName=CW20261218112705"));
    EXPECT_EQ(list.Row(0).CWName, "CW20261218112658");
    EXPECT_EQ(TaskInfoText(list.Row(0)), Task("/rec/a") + "&CWName=CW20261218112658");
}
