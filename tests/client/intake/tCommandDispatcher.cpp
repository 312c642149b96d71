#include <gtest/gtest.h>

#include "client/intake/uCommandDispatcher.h"
#include "tests/client/intake/uIntakeTestKit.h"

using namespace kastrel::client;
using namespace kastrel::client::test;

TEST(CommandForms, FirstMatchingFormWins) {
    struct TCase {
        const char* command;
        TCommandForm form;
    } cases[] = {
        {"D:\\Course\\abc\\default.mpj", TCommandForm::Project},
        {"D:default.mpj", TCommandForm::Project},
        {"/home/rec/abc/default.mpj", TCommandForm::Project},
        {"D:\\Course\\abc\\Default.mpj", TCommandForm::UploadParams}, // the name is case-sensitive
        {"htapp://list?id=3", TCommandForm::CourseList},
        {"HTAPP://list", TCommandForm::UploadParams},
        {"https://host/cw*1*2*3*4", TCommandForm::EditorDownload},
        {"http://10.0.0.5:8080/cw/123*77", TCommandForm::EditorDownload},
        {"RoomName=R&IP=1.2.3.4&Path=/x", TCommandForm::UploadParams},
        {"", TCommandForm::UploadParams},
    };
    for (const auto& c : cases) EXPECT_EQ(ClassifyCommand(c.command), c.form) << c.command;
}

TEST(CommandForms, ProjectCommandAddsTaskForItsFolder) {
    TTempHome home("dispatch");
    TFakeHost host;
    TCommandDispatcher d(host, "/opt/dispatra/");
    d.HandleCommand("D:\\Course\\abc\\default.mpj");
    d.HandleCommand("/home/rec/abc/default.mpj");
    d.HandleCommand("D:\\Course\\abc\\Default.mpj");
    ASSERT_EQ(host.tasks.size(), 3u);
    EXPECT_EQ(host.tasks[0],
              "RoomName=Room7&IP=10.1.1.1&Port=8080&Path=D:\\Course\\abc&ArrangeDate=2026-12-18&StartTime=&"
              "StopTime="
              "&RoomID=0&IsDelete=0&ScheduleID=0&CourseName=Physics&MainTeacher=Li&Title=Lecture");
    EXPECT_NE(host.tasks[1].find("&Path=/home/rec/abc&"), std::string::npos);
    EXPECT_EQ(host.tasks[2], "D:\\Course\\abc\\Default.mpj"); // added unchanged as a parameter string
}

TEST(CommandForms, EditorDownloadFields) {
    auto r = ParseEditorDownloadCommand("http://10.0.0.5:8080/cw/123*77*9*10.0.0.5*80");
    EXPECT_EQ(r.CourseURL, "http://10.0.0.5:8080/cw/123");
    EXPECT_EQ(r.LMSUserID, "77");
    EXPECT_EQ(r.LMSResourceID, "9");
    EXPECT_EQ(r.LMSIP, "10.0.0.5");
    EXPECT_EQ(r.LMSPort, "80");
    EXPECT_EQ(r.CourseHost, ""); // equals the LMS IP

    r = ParseEditorDownloadCommand("http://10.0.0.5:8080/cw/123*77*9*10.0.0.9*80");
    EXPECT_EQ(r.CourseHost, "10.0.0.5");

    // "https": the host is cut from the eighth character on, so it keeps the slash.
    r = ParseEditorDownloadCommand("https://cms.school:443/cw*1*2*10.0.0.9*80");
    EXPECT_EQ(r.CourseHost, "/cms.school");

    // Quoted field, a blank that ends a field, missing fields.
    r = ParseEditorDownloadCommand("http://h/cw*\"7 7\"*9 x");
    EXPECT_EQ(r.LMSUserID, "7 7");
    EXPECT_EQ(r.LMSResourceID, "9");
    EXPECT_EQ(r.LMSIP, "x");
    EXPECT_EQ(r.LMSPort, "");
    EXPECT_EQ(r.CourseHost, ""); // no ":" after the eighth character

    // Without "*": no course URL, the whole text is the field list.
    r = ParseEditorDownloadCommand("http://h:1/cw");
    EXPECT_EQ(r.CourseURL, "");
    EXPECT_EQ(r.LMSUserID, "http://h:1/cw");
    EXPECT_EQ(r.CourseHost, "h");
}

TEST(CommandForms, DownloadFormsReachTheDownloadFlow) {
    TTempHome home("dispatch");
    TFakeHost host;
    TCommandDispatcher d(host, "/opt/dispatra/");

    d.HandleCommand("http://10.0.0.5:8080/cw/123*77*9*10.0.0.5*80");
    EXPECT_EQ(host.downLoadPath, "/opt/dispatra/DownCourse");
    ASSERT_EQ(host.downloads.size(), 1u);
    EXPECT_EQ(host.downloads[0].CourseURL, "http://10.0.0.5:8080/cw/123");
    EXPECT_NE(home.LogText().find("非编传来的下载课件命令地址：http://10.0.0.5:8080/cw/123*77*9*10.0.0.5*80"),
              std::string::npos);

    host.downloads.clear();
    host.dialogPath = "/srv/down";
    host.courseList = {"/a", "/b"};
    d.HandleCommand("htapp://list");
    EXPECT_EQ(host.downLoadPath, "/srv/down");
    ASSERT_EQ(host.downloads.size(), 2u);
    EXPECT_EQ(host.downloads[1].CourseURL, "/b");

    host.courseListOk = false;
    d.HandleCommand("htapp://list");
    EXPECT_EQ(host.notifies, std::vector<int>{NOTIFY_COURSELIST_FAILED});

    host.dialogOk = false; // closed by its frame: dropped
    d.HandleCommand("htapp://list");
    EXPECT_EQ(host.notifies.size(), 1u);
    EXPECT_TRUE(host.tasks.empty());
}

TEST(CheckProcessing, AnswerFollowsRowState) {
    TTempHome home("dispatch");
    std::vector<std::string> trace;
    kastrel::SetTraceSink([&](const std::string& l) { trace.push_back(l); });
    TFakeHost host;
    host.taskRunning = true;
    host.curProcessingID = "P-run";
    host.percent = 42;
    host.rows = {{"P-ok", "Succeeded 100%"}, {"P-fail", "Failed"},  {"P-wait", "Waiting"},
                 {"P-up", "Uploading 10%"},  {"P-twice", "Failed"}, {"P-twice", "Succeeded 100%"}};
    struct {
        const char* id;
        const char* body;
    } cases[] = {{"P-run", "42"}, {"P-ok", "OK"}, {"P-fail", "Fail"},  {"P-wait", "0"},
                 {"P-up", "0"},   {"P-none", ""}, {"P-twice", "Fail"}, {"p-ok", ""}};
    for (const auto& c : cases) EXPECT_EQ(CheckProcessingReply(host, c.id), c.body) << c.id;
    EXPECT_EQ(trace.front(), "State:Succeeded 100%");
}

// The record of the last task outlives it: once it has ended, its row answers, and a query
// without a key finds nothing.
TEST(CheckProcessing, EndedTaskAnswersByItsRow) {
    TTempHome home("dispatch-ended");
    TFakeHost host;
    host.percent = 0;
    host.curProcessingID = "P-fail";
    host.rows = {{"P-fail", "Failed"}};
    EXPECT_EQ(CheckProcessingReply(host, "P-fail"), "Fail");
    host.curProcessingID = "";
    EXPECT_EQ(CheckProcessingReply(host, ""), "");
    host.taskRunning = true;
    host.curProcessingID = "P-fail";
    EXPECT_EQ(CheckProcessingReply(host, "P-fail"), "0");
}
