#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/intake/uCommandDispatcher.h"
#include "tests/client/intake/uIntakeTestKit.h"

using kastrel::NOTIFY_COURSELIST_FAILED;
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
    ASSERT_EQ(host.tasks.size(), 2u);
    EXPECT_EQ(host.tasks[0],
              "RoomName=Room7&IP=10.1.1.1&Port=8080&Path=D:\\Course\\abc&ArrangeDate=2026-12-18&StartTime=&"
              "StopTime="
              "&RoomID=0&IsDelete=0&ScheduleID=0&CourseName=Physics&MainTeacher=Li&Title=Lecture");
    EXPECT_NE(host.tasks[1].find("&Path=/home/rec/abc&"), std::string::npos);
    // A parameter string that names no CMS cannot be uploaded anywhere: refused, and logged.
    EXPECT_NE(home.LogText().find("Upload command refused, CMS host  not trusted: no host named"),
              std::string::npos);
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
    host.trustedList = "10.0.0.5";
    TCommandDispatcher d(host, "/opt/dispatra/");

    d.HandleCommand("http://10.0.0.5:8080/cw/123*77*9*10.0.0.5*80");
    EXPECT_EQ(host.downLoadPath, "/opt/dispatra/DownCourse");
    ASSERT_EQ(host.downloads.size(), 1u);
    EXPECT_EQ(host.downloads[0].CourseURL, "http://10.0.0.5:8080/cw/123");
    EXPECT_NE(home.LogText().find("非编传来的下载课件命令地址：http://10.0.0.5:8080/cw/123*77*9*10.0.0.5*80"),
              std::string::npos);

    host.downloads.clear();
    host.dialogPath = "/srv/down";
    // A listed course on another host is left out, the others are taken.
    host.courseList = {"http://10.0.0.5/a", "http://10.6.6.6/x", "/rel", "http://10.0.0.5/b"};
    d.HandleCommand("htapp://10.0.0.5/list");
    EXPECT_EQ(host.downLoadPath, "/srv/down");
    ASSERT_EQ(host.downloads.size(), 2u);
    EXPECT_EQ(host.downloads[1].CourseURL, "http://10.0.0.5/b");
    EXPECT_NE(home.LogText().find("Listed course refused, course host of http://10.6.6.6/x not trusted"),
              std::string::npos);

    host.courseListOk = false;
    d.HandleCommand("htapp://10.0.0.5/list");
    EXPECT_EQ(host.notifies, std::vector<int>{NOTIFY_COURSELIST_FAILED});

    host.dialogOk = false; // closed by its frame: dropped
    d.HandleCommand("htapp://10.0.0.5/list");
    EXPECT_EQ(host.notifies.size(), 1u);
    EXPECT_TRUE(host.tasks.empty());
}

// Every host a command names must be trusted; a refused command reaches neither the task list
// nor the download flow (nor the save-path dialog), and the log names the host.
TEST(CommandForms, CommandsNamingUntrustedHostsAreRefused) {
    TTempHome home("dispatch-trust");
    struct {
        const char* command;
        const char* trusted; // TrustedHosts; empty: WebIP 10.1.1.1 alone
        bool taken;
        const char* logged;
    } cases[] = {
        {"RoomName=R&IP=10.1.1.1&Port=80&Path=/nowhere/yet&ArrangeDate=", "", true, ""},
        {"RoomName=R&IP=10.6.6.6&Port=80&Path=/x", "", false, "CMS host 10.6.6.6 not trusted"},
        {"RoomName=R&IP=10.6.6.6&Port=80&Path=/x&ArrangeDate=", "10.0.0.0/8", true, ""},
        {"/rec/abc/default.mpj", "10.2.0.0/16", false, "CMS host 10.1.1.1 not trusted"}, // WebIP unlisted
        {"http://10.0.0.5:80/cw*7*9*10.0.0.5*80", "10.0.0.5", true, ""},
        {"http://10.0.0.5:80/cw*7*9*10.6.6.6*80", "10.0.0.5", false, "LMS host 10.6.6.6 not trusted"},
        {"http://10.6.6.6:80/cw*7*9*10.0.0.5*80", "10.0.0.5", false, "course host of http://10.6.6.6:80/cw"},
        {"http://10.6.6.6/cw*7*9*10.0.0.5*80", "10.0.0.5", false, "course host of http://10.6.6.6/cw"},
        // The same-PC path (LMS on this PC, course on it too): this PC's addresses count.
        {"http://192.168.5.5:80/cw*7*9*192.168.5.5*80", "10.0.0.5", true, ""},
        // Elsewhere they do not: a course on this PC named by another LMS.
        {"http://192.168.5.5:80/cw*7*9*10.0.0.5*80", "10.0.0.5", false, "course host of"},
        {"htapp://10.6.6.6/list", "10.0.0.5", false, "list host of http://10.6.6.6/list not trusted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        TFakeHost host;
        host.trustedList = c.trusted;
        host.ownAddresses = {"192.168.5.5"};
        host.dialogOk = false; // a course list that gets as far as the dialog ends there
        bool asked = false;
        host.onAsk = [&] { asked = true; };
        TCommandDispatcher(host, "/opt/dispatra/").HandleCommand(c.command);
        EXPECT_EQ(!host.tasks.empty() || !host.downloads.empty(), c.taken);
        if (std::string(c.command).rfind("htapp", 0) == 0) {
            EXPECT_EQ(asked, c.taken);
        }
        if (!c.taken) {
            EXPECT_NE(home.LogText().find(c.logged), std::string::npos);
        }
    }
    // A stored task is shown as its row and judged again when it is selected.
    TFakeHost host;
    TCommandDispatcher(host, "/p/")
        .HandleCommand("RoomName=R&IP=10.6.6.6&Port=80&Path=/x", TCommandSource::Stored);
    EXPECT_EQ(host.tasks.size(), 1u);
}

// The source of an upload must be something that can be read as a folder or a file; one that
// does not exist yet is taken (a timed recording makes it later).
TEST(CommandForms, UnreadableSourcesAreRefusedAtArrival) {
    TTempHome home("dispatch-source");
    const fs::path folder = home.dir / "course", fifo = home.dir / "pipe", file = home.dir / "a.mp4";
    fs::create_directories(folder);
    std::ofstream(file) << "x";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct {
        std::string path;
        const char* reason; // "" : taken
    } cases[] = {
        {folder.string(), ""},
        {file.string(), ""},
        {(home.dir / "later").string(), ""},
        {fifo.string(), "is a device, socket or FIFO"},
        {"/dev/null", "is a device, socket or FIFO"},
        {(file / "below").string(), ""}, // below a file: nothing there to read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string why = SourcePathRefusal(c.path);
        if (*c.reason)
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        else
            EXPECT_EQ(why, "");
    }
    TFakeHost host;
    TCommandDispatcher(host, "/p/")
        .HandleCommand("RoomName=R&IP=10.1.1.1&Port=80&Path=" + fifo.string() + "&ArrangeDate=");
    EXPECT_TRUE(host.tasks.empty());
    EXPECT_NE(home.LogText().find("Upload command refused, Path " + fifo.string() + " is a device"),
              std::string::npos);
    if (::geteuid() != 0) { // root reads any folder
        fs::permissions(folder, fs::perms::none);
        EXPECT_NE(SourcePathRefusal(folder.string()).find("is a folder that cannot be read"),
                  std::string::npos);
        fs::permissions(folder, fs::perms::owner_all);
    }
}

TEST(CommandForms, NetworkAndDevicePathsAreRefusedAtArrival) {
    for (const char* path : {"\\\\10.1.1.9\\share\\course", "//10.1.1.9/share/course", "\\/10.1.1.9/c",
                             "\\\\?\\C:\\rec", "\\\\.\\PhysicalDrive0"}) {
        SCOPED_TRACE(path);
        EXPECT_NE(SourcePathRefusal(path).find("is a network or device path"), std::string::npos);
    }
    EXPECT_EQ(SourcePathRefusal("/rec/not yet//there"), "");
    // Relative paths would be read against the program's working folder.
    EXPECT_NE(SourcePathRefusal("").find("Path is empty"), std::string::npos);
    for (const char* path : {"..", "Course1", "CON", "NUL", "C:", "C:rec", "rec/x"}) {
        SCOPED_TRACE(path);
        EXPECT_NE(SourcePathRefusal(path).find("is not a full path"), std::string::npos);
    }
    EXPECT_EQ(SourcePathRefusal("D:\\Course\\abc\\Default.mpj"), ""); // the recording PC's form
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

// A command from the network that holds line breaks writes one escaped line, and the same
// refused command sent a thousand times writes that line once (its summary follows later).
TEST(CommandForms, RefusedCommandsCannotForgeOrFloodTheLog) {
    TTempHome home("dispatch");
    TFakeHost host;
    host.trustedList = "10.0.0.2";
    {
        TCommandDispatcher d(host, "/p/");
        const std::string forged =
            "IP=10.9.9.9&Path=/x\r\n" + std::string("Dispatra ---> 12:00:00 Forged line");
        for (int i = 0; i < 1000; ++i) d.HandleCommand(forged);
        const std::string log = home.LogText();
        EXPECT_EQ(log.find("\nDispatra ---> 12:00:00 Forged"), std::string::npos) << log;
        EXPECT_NE(log.find("Path=/x\\r\\nDispatra ---> 12:00:00 Forged line\r\n"), std::string::npos) << log;
        std::size_t lines = 0;
        for (std::size_t at = log.find("Upload command refused"); at != std::string::npos;
             at = log.find("Upload command refused", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u);
    }
    // The repeats are counted in the line written when the dispatcher goes.
    EXPECT_NE(home.LogText().find(" ... 999 more in the last 60 s"), std::string::npos);
    EXPECT_TRUE(host.tasks.empty());
}
