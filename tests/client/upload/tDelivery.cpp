// From a selected task to its end, against a real cms-sim: the two CMS requests, the route,
// the start of each delivery, the registration and the handling of the engines' codes.
// The engines are fakes here; the end-to-end tests run the real ones.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "client/upload/uDelivery.h"
#include "client/upload/uRegistration.h"
#include "common/platform/uPathAccess.h"
#include "common/uConfig.h"
#include "common/uDigest.h"
#include "common/uPaths.h"
#include "tests/client/upload/uDigestStandIn.h"
#include "tests/client/upload/uUploadFakes.h"
#include "tests/tools/cms-sim/uCmsSimProcess.h"

namespace fs = std::filesystem;
using namespace kastrel;
using namespace kastrel::client;
using namespace kastrel::testing;

namespace {

void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class DeliveryTest : public ::testing::Test {
protected:
    TTempFolder tmp;
    std::string store = tmp.Sub("store");
    std::string course = tmp.Sub("rec/course");
    std::unique_ptr<TCmsSimProcess> cms;

    TStateTexts texts = StateTextsFrom(TLanguageTable(TLanguageSet::Other));
    TFakeHost host;
    TFakeSender sender;
    TFakeCopier copier;
    TFakeResume resume;
    TTaskList tasks{texts, host, sender};
    TUploadSession session;
    TUploadSettings settings{1010, ""};
    std::function<std::string(const std::string&)> script; // answers in place of the CMS when set
    std::string trustedList = "127.0.0.0/8 10.0.0.5 192.168.9.0/24";
    TTrustedHosts trusted{[this] { return trustedList; }, [] { return std::string(); }};
    TUploadContext ctx{
        tasks,
        session,
        host,
        sender,
        copier,
        resume,
        [this](const std::string& url) {
            return script ? script(url) : kastrel::HttpGet(url, kastrel::THttpTimeouts{1000, 2000});
        },
        settings,
        trusted};
    TRegistration registration{ctx};
    TDelivery delivery{ctx, registration};

    void SetUp() override {
        WriteText(course + "/index.htm", "<html/>");
        WriteText(course + "/media/a.mp4", std::string(1000, 'a'));
        WriteText(course + "/media/deep/b.bin", std::string(10, 'b'));
        session.FLocalIP = "192.168.9.9";
    }

    void StartCms(const std::string& cmsHost = "127.0.0.2", std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--host", cmsHost, "--virpath", store, "--virname", "Web"};
        args.insert(args.end(), extra.begin(), extra.end());
        cms = std::make_unique<TCmsSimProcess>(tmp.Path(), args);
    }

    std::string Params(const std::string& path, const std::string& extra = "") const {
        return "RoomName=R1&IP=127.0.0.2&Port=" + std::to_string(cms ? cms->Port() : 1) + "&Path=" + path +
               "&ArrangeDate=2013-10-15&StartTime=08:00:00&StopTime=09:00:00&RoomID=7&IsDelete=0&ScheduleID="
               "3" +
               extra;
    }

    // Adds the task, selects it and runs the upload start, as the posted message would.
    void Run(const std::string& params, const std::string& fileName = "") {
        ASSERT_TRUE(tasks.AddUploadTask(params, fileName));
        host.now += std::chrono::seconds(1); // a CW name of its own for every task
        tasks.FTaskListCount = tasks.Count() - 1;
        ASSERT_TRUE(tasks.SelectNextTask(true));
        delivery.RequestGetPath();
    }
    std::string Cw() const { return tasks.Row(tasks.Count() - 1).CWName; }
    const TUploadRow& Last() const { return tasks.Row(tasks.Count() - 1); }
};

} // namespace

TEST_F(DeliveryTest, RouteDecision) {
    StartCms();
    struct {
        const char* localIP;
        std::vector<std::string> adapters;
        const char* serverIp;
        const char* sendTo; // empty: delivered locally (copied)
    } cases[] = {
        {"127.0.0.2", {}, "", ""},                            // the CMS host is this PC
        {"192.168.9.9", {"127.0.0.2"}, "", ""},               // one of this PC's adapters
        {"192.168.9.9", {}, "", "127.0.0.2"},                 // another PC: send to the CMS host
        {"127.0.0.2", {"127.0.0.2"}, "10.0.0.5", "10.0.0.5"}, // the storage server is named
        {"192.168.9.9", {}, "127.0.0.1", ""},
        {"192.168.9.9", {}, "192.168.9.9", ""},
        {"192.168.9.8", {"192.168.9.9"}, "192.168.9.9", "192.168.9.9"}, // adapters not consulted
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.localIP) + " / " + c.serverIp);
        session.FLocalIP = c.localIP;
        session.FLocalIPList = c.adapters;
        cms->Set("serverip", c.serverIp);
        int copies = static_cast<int>(copier.jobs.size()), sends = sender.starts;
        Run(Params(course));
        const std::string save = store + "/" + c.localIP + "/7/" + Cw();
        EXPECT_EQ(session.FServerSavePath, save);
        if (*c.sendTo) {
            EXPECT_EQ(sender.starts, sends + 1);
            EXPECT_EQ(sender.host, c.sendTo);
            EXPECT_EQ(sender.port, 1010);
            EXPECT_EQ(sender.serverPath, save);
            EXPECT_EQ(Last().State, "Upload");
        } else {
            ASSERT_EQ(copier.jobs.size(), static_cast<size_t>(copies + 1));
            EXPECT_EQ(copier.jobs.back().source, course);
            EXPECT_EQ(copier.jobs.back().target, save);
            EXPECT_TRUE(copier.jobs.back().pending);
            EXPECT_EQ(copier.jobs.back().mode, 1);
            EXPECT_TRUE(fs::is_directory(save));
            EXPECT_EQ(Last().State, "Copy File Now");
        }
        EXPECT_EQ(session.FVirtualPath, std::string("Web/") + c.localIP + "/7/" + Cw() + "/content.html");
        tasks.ChangeTaskState("x", texts.Failed);
    }
}

// The CMS on this PC (127.0.0.1) with no storage server named: copied here, whatever this PC's
// address; and the folder is named after the address the storage host sees this PC by.
TEST_F(DeliveryTest, SamePcRouteAndTheAddressTheStorageHostSees) {
    StartCms("127.0.0.1");
    auto onThisPc = [&] {
        std::string p = Params(course);
        return p.replace(p.find("IP=127.0.0.2"), 12, "IP=127.0.0.1");
    };
    session.FLocalIP = "192.168.9.9";
    Run(onThisPc());
    ASSERT_EQ(copier.jobs.size(), 1u);
    EXPECT_EQ(copier.jobs[0].target, store + "/192.168.9.9/7/" + Cw());
    EXPECT_EQ(sender.starts, 0);
    tasks.ChangeTaskState("x", texts.Failed);

    std::vector<std::string> asked;
    session.FLocalIPFor = [&](const std::string& to) {
        asked.push_back(to);
        return std::string(to == "10.0.0.5" ? "10.0.0.8" : "192.168.9.7");
    };
    cms->Set("serverip", "10.0.0.5");
    Run(onThisPc());
    EXPECT_EQ(sender.host, "10.0.0.5");
    EXPECT_EQ(sender.serverPath, store + "/10.0.0.8/7/" + Cw());
    EXPECT_EQ(session.FVirtualPath, "Web/10.0.0.8/7/" + Cw() + "/content.html");
    tasks.ChangeTaskState("x", texts.Failed);
    cms->Set("serverip", "");
    Run(onThisPc());
    ASSERT_EQ(copier.jobs.size(), 2u);
    EXPECT_EQ(copier.jobs[1].target, store + "/192.168.9.7/7/" + Cw());
    EXPECT_EQ(asked,
              (std::vector<std::string>{"10.0.0.5", "127.0.0.1"})); // the storage host, else the CMS host
}

// A storage folder in the other system's form is no folder of this PC: the storage server on
// this PC gets the course over the network and maps the path itself; nothing is copied.
TEST_F(DeliveryTest, AStorageFolderOfTheOtherSystemsFormIsSentNotCopied) {
    const std::string foreign = IsLocalAbsolutePath("D:\\Courses") ? "/srv/courses" : "D:\\Courses";
    StartCms("127.0.0.2", {"--virpath", foreign});
    for (const char* serverIp : {"127.0.0.1", ""}) { // named as this PC, or the CMS host is this PC
        SCOPED_TRACE(serverIp);
        session.FLocalIP = "127.0.0.2";
        cms->Set("serverip", serverIp);
        const int sends = sender.starts;
        Run(Params(course));
        EXPECT_EQ(sender.starts, sends + 1);
        EXPECT_EQ(sender.host, *serverIp ? serverIp : "127.0.0.2");
        EXPECT_EQ(sender.serverPath, JoinPath(foreign, "127.0.0.2/7/" + Cw()));
        EXPECT_TRUE(copier.jobs.empty());
        tasks.ChangeTaskState("x", texts.Failed);
    }
}

TEST_F(DeliveryTest, NetworkSendOfAFolderAndOfOneFile) {
    StartCms();
    Run(Params(course));
    EXPECT_EQ(sender.files, (std::vector<std::string>{course + "/media/deep/b.bin", course + "/media/a.mp4",
                                                      course + "/index.htm"}));
    EXPECT_EQ(sender.total, 1017);
    EXPECT_TRUE(sender.folderJob);
    EXPECT_EQ(sender.taskKey, Cw());
    EXPECT_EQ(resume.added, std::vector<std::string>{Cw()});
    EXPECT_EQ(sender.localBase, course);
    EXPECT_TRUE(host.progressTimer);
    EXPECT_TRUE(session.FSending);
    sender.percent = 45;
    delivery.ShowProgress();
    EXPECT_EQ(Last().State, "Upload 45%");
    tasks.ChangeTaskState("x", texts.Failed);

    sender.files.clear();
    Run(Params(course + "/media/a.mp4"));
    EXPECT_EQ(sender.files, std::vector<std::string>{course + "/media//a.mp4"});
    EXPECT_EQ(sender.total, 1000);
    EXPECT_FALSE(sender.folderJob);
    EXPECT_EQ(sender.localBase, course + "/media/");
    EXPECT_EQ(session.FVirtualPath, "Web/192.168.9.9/7/" + Cw() + "/%61%2E%6D%70%34");
}

TEST_F(DeliveryTest, RegisteredInPlaceWhenInsideTheStorageFolder) {
    StartCms("127.0.0.2");
    session.FLocalIP = "127.0.0.2";
    const std::string inside = store + "/sub//lesson";
    WriteText(store + "/sub/lesson/v.mp4", "v");
    struct {
        std::string path, fileName, extra, webPath;
    } cases[] = {
        {inside, "", "", "Web/sub/lesson/content.html"}, // doubled separators collapse once
        {inside, "v.mp4", "", "Web/sub/lesson/%76%2E%6D%70%34"},
        {inside, "v.mp4", "&FKResourceID=5", "Web/sub/lesson/content.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileName + c.extra);
        Run(Params(c.path, "&IsDelete=1" + c.extra).replace(Params(c.path).find("&IsDelete=0"), 11, ""),
            c.fileName);
        auto reg = cms->RequestsFor("WriteDatabase.aspx");
        ASSERT_FALSE(reg.empty());
        EXPECT_EQ(reg.back().query.rfind("Path=" + c.webPath + "&", 0), 0u) << reg.back().query;
        EXPECT_EQ(Last().State, "Succeed 100%");
        EXPECT_TRUE(fs::exists(store + "/sub/lesson/v.mp4")); // IsDelete is forced to "0"
    }
    EXPECT_TRUE(copier.jobs.empty());
    EXPECT_EQ(sender.starts, 0);
}

TEST_F(DeliveryTest, CopyOfOneFileAndOfAResourceFolder) {
    StartCms("127.0.0.2");
    session.FLocalIP = "127.0.0.2";
    Run(Params(course + "/media/a.mp4"));
    ASSERT_EQ(copier.jobs.size(), 1u);
    EXPECT_EQ(copier.jobs[0].source, course + "/media//a.mp4");
    EXPECT_EQ(copier.jobs[0].target, store + "/127.0.0.2/7/" + Cw() + "/a.mp4");
    EXPECT_EQ(copier.jobs[0].mode, 0);
    tasks.ChangeTaskState("x", texts.Failed);
    // With a resource ID the item is always a folder.
    Run(Params(course + "/media/a.mp4", "&FKResourceID=5"));
    ASSERT_EQ(copier.jobs.size(), 2u);
    EXPECT_EQ(copier.jobs[1].source, course + "/media/");
    EXPECT_EQ(copier.jobs[1].mode, 1);
}

TEST_F(DeliveryTest, FailuresEndTheTaskAndItIsRetriedOnTheNextPass) {
    StartCms();
    fs::create_directories(tmp.Sub("rec/broken"));
    fs::create_symlink(tmp.Sub("nowhere"), tmp.Sub("rec/broken/dangling"));
    struct {
        std::string name;
        std::function<void()> arrange;
        std::string path;
        std::string message;
    } cases[] = {
        {"folder missing", [] {}, tmp.Sub("rec/none"), "Open File Error!"},
        {"Geturl.htm garbage", [&] { cms->Set("geturl-mode", "garbage"); }, course,
         "Get GetURL.htm Info Fail"},
        {"GetPath refused", [&] { cms->Set("getpath-mode", "refuse"); }, course, "Get CMS Info Fail"},
        {"no virpath", [&] { cms->Set("virpath", ""); }, course, "Get CMS Info Fail虚拟目录为空"},
        {"no connection", [&] { sender.startResult = 1; }, course, "Target Server Connect Fail"},
        {"no socket", [&] { sender.throwOnStart = true; }, course, "Target Server Connect Fail"},
        {"file not measurable", [] {}, tmp.Sub("rec/broken"), "Open File Fail,Upload Stop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        Run(Params(c.path));
        const int row = tasks.Count() - 1;
        EXPECT_EQ(tasks.Row(row).State, "Fail");
        EXPECT_EQ(tasks.Row(row).Error, c.message);
        EXPECT_EQ(tasks.FTaskListCount, row + 1);
        EXPECT_TRUE(host.selectTimer);
        EXPECT_FALSE(session.FSending);
        // Put things right again.
        cms->Set("geturl-mode", "ok");
        cms->Set("getpath-mode", "ok");
        cms->Set("virpath", store);
        sender.startResult = 0;
        sender.throwOnStart = false;
    }
    // CMS down altogether: nothing listens where the task points.
    std::string down = Params(course);
    down.replace(down.find("Port=" + std::to_string(cms->Port())), 5 + std::to_string(cms->Port()).size(),
                 "Port=1");
    Run(down);
    EXPECT_EQ(Last().Error, "Get GetURL.htm Info Fail");

    // The next pass starts again from the top; failed rows are retried with their CW names.
    const std::string cw = tasks.Row(1).CWName;
    EXPECT_FALSE(tasks.SelectNextTask(true)); // past the end: back to the top
    tasks.FTaskListCount = 1;                 // row 0 (missing folder) would fail again first
    ASSERT_TRUE(tasks.SelectNextTask(true));
    delivery.RequestGetPath();
    EXPECT_EQ(tasks.Row(1).CWName, cw);
    EXPECT_EQ(tasks.Row(1).State, "Upload");
    EXPECT_EQ(sender.serverPath, store + "/192.168.9.9/7/" + cw);
}

// A host that is not trusted ends the task Failed before anything is sent, copied or asked of
// it, and the task stays out of the queue (no back-off retry) until it is edited.
TEST_F(DeliveryTest, UntrustedHostsEndTheTaskForGoodBeforeAnythingIsSent) {
    StartCms();
    const std::string geturlTo = "<UrlList><Html HtmlType=\"GetPath\" URL=\"%G\"/>"
                                 "<Html HtmlType=\"WriteDatabase\" URL=\"%W\"/></UrlList>";
    auto answering = [&](std::string getPath, std::string writeDb) {
        std::string body = geturlTo;
        body.replace(body.find("%G"), 2, getPath);
        body.replace(body.find("%W"), 2, writeDb);
        return [body](const std::string&) { return body; };
    };
    struct {
        std::string name;
        std::function<void()> arrange;
        std::string error;
        size_t cmsRequests; // of the real CMS
    } cases[] = {
        {"CMS host", [&] { trustedList = "10.0.0.5"; }, "Host not trusted: CMS host 127.0.0.2", 0},
        {"serverip", [&] { cms->Set("serverip", "10.6.6.6"); }, "Host not trusted: upload server 10.6.6.6",
         2},
        {"GetPath URL", [&] { script = answering("http://10.6.6.6/GetPath.aspx", "WriteDatabase.aspx"); },
         "Host not trusted: CMS page host of http://10.6.6.6/GetPath.aspx", 0},
        {"WriteDatabase URL", [&] { script = answering("GetPath.aspx", "https://[fd00::6]:8443/W.aspx"); },
         "Host not trusted: CMS page host of https://[fd00::6]:8443/W.aspx fd00::6", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const size_t before = cms->Requests().size();
        const int sends = sender.starts;
        const size_t copies = copier.jobs.size();
        Run(Params(course));
        EXPECT_EQ(Last().State, "Fail");
        EXPECT_EQ(Last().Error.rfind(c.error, 0), 0u) << Last().Error;
        EXPECT_EQ(cms->Requests().size() - before, c.cmsRequests);
        EXPECT_EQ(sender.starts, sends);
        EXPECT_EQ(copier.jobs.size(), copies);
        EXPECT_TRUE(Last().NextTryText.empty());
        trustedList = "127.0.0.0/8 10.0.0.5 192.168.9.0/24";
        cms->Set("serverip", "");
        script = nullptr;
    }
    // None is tried again, not at the next pass nor later: only an edit brings a row back.
    host.now += std::chrono::hours(24);
    tasks.FTaskListCount = 0;
    EXPECT_FALSE(tasks.SelectNextTask(true));
    ASSERT_TRUE(tasks.RewriteTask(1, Params(course), "127.0.0.2"));
    tasks.FTaskListCount = 0;
    ASSERT_TRUE(tasks.SelectNextTask(true));
    EXPECT_EQ(tasks.FTaskListCount, 1);
}

TEST_F(DeliveryTest, EngineResultsAndRegistration) {
    StartCms();
    settings.NextExecute = "/opt/next/run";
    WriteText(tmp.Sub("rec/del/x.txt"), "x");
    struct {
        int code;
        std::string answer;
        std::string state, error;
        bool registered;
        std::string refusal = ""; // what the server said refusing the job
    } cases[] = {
        {NOTIFY_DONE, "0", "Succeed 100%", "Null", true},
        {NOTIFY_DONE, " TRUE ", "Succeed 100%", "Null", true},
        {NOTIFY_DONE, "2", "Fail", "Write Database Fail", false},
        {NOTIFY_DONE, "", "Fail", "Write Database Fail", false},
        {NOTIFY_OPEN_FAILED, "0", "Fail", "Open File Fail,Upload Stop", false},
        {NOTIFY_SEND_FAILED, "0", "Fail", "Send Info Error,Upload Stop", false},
        {NOTIFY_COPY_FAILED, "0", "Fail", "File Copy Fail", false},
        // Another sender's course folder: the row names the owner, and only its address.
        {NOTIFY_SEND_FAILED, "0", "Fail", "Upload Refused, Course Folder Belongs To 10.12.0.31", false,
         "the course folder of D:\\C\\CW1\\a.bin belongs to 10.12.0.31"},
        {NOTIFY_SEND_FAILED, "0", "Fail", "Upload Refused, Course Folder Belongs To 10.12.0.31", false,
         "belongs to x belongs to 10.12.0.31\\nforged line"},
        {NOTIFY_SEND_FAILED, "0", "Fail", "Send Info Error,Upload Stop", false, "no room"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " '" + c.answer + "' '" + c.refusal + "'");
        sender.refusal = c.refusal;
        cms->Set("writedb-answer", c.answer);
        Run(Params(course));
        const std::string cw = Cw();
        int stops = sender.stops;
        size_t programs = host.programs.size(), copies = copier.jobs.size();
        EXPECT_TRUE(registration.HandleEngineNotify(c.code));
        EXPECT_EQ(Last().State, c.state);
        EXPECT_EQ(Last().Error, c.error);
        EXPECT_FALSE(session.FSending);
        EXPECT_FALSE(host.progressTimer);
        EXPECT_EQ(sender.stops, stops + (c.code == NOTIFY_COPY_FAILED ? 0 : 1));
        if (c.code == NOTIFY_DONE || c.code == NOTIFY_COPY_FAILED) {
            ASSERT_EQ(copier.jobs.size(), copies + 1); // the copy engine is reset
            EXPECT_EQ(copier.jobs.back().mode, -1);
            EXPECT_FALSE(copier.jobs.back().pending);
        }
        EXPECT_EQ(!resume.deleted.empty() && resume.deleted.back() == cw, c.registered);
        EXPECT_EQ(host.programs.size(), programs + (c.registered ? 1 : 0));
        if (c.registered) {
            EXPECT_EQ(host.programs.back(), "/opt/next/run Null");
        }
        EXPECT_EQ(tasks.FCurTask.IP, c.code == NOTIFY_DONE ? "" : "127.0.0.2"); // cleared after registering
    }
    // Codes of the download side are not the upload's; a code with no task running is dropped.
    EXPECT_FALSE(registration.HandleEngineNotify(NOTIFY_DOWNLOAD_DONE));
    const int before = tasks.FTaskListCount;
    EXPECT_TRUE(registration.HandleEngineNotify(NOTIFY_DONE));
    EXPECT_EQ(tasks.FTaskListCount, before);
}

TEST_F(DeliveryTest, SourceDeletedOnlyAfterASuccessfulRegistration) {
    StartCms();
    const std::string src = tmp.Sub("rec/del");
    WriteText(src + "/x.txt", "x");
    WriteText(tmp.Sub("rec/vid/keep.mp4"), "k");
    WriteText(tmp.Sub("rec/vid/v.mp4"), "v");
    auto withDelete = [&](const std::string& path) {
        std::string p = Params(path);
        return p.replace(p.find("&IsDelete=0"), 11, "&IsDelete=1");
    };
    cms->Set("writedb-answer", "-1");
    Run(withDelete(src));
    registration.HandleEngineNotify(NOTIFY_DONE);
    EXPECT_TRUE(fs::exists(src + "/x.txt"));
    cms->Set("writedb-answer", "1");
    Run(withDelete(src));
    registration.HandleEngineNotify(NOTIFY_DONE);
    EXPECT_FALSE(fs::exists(src));
    // A single-file task deletes its file, not the folder it lies in.
    Run(withDelete(tmp.Sub("rec/vid/v.mp4")));
    registration.HandleEngineNotify(NOTIFY_DONE);
    EXPECT_FALSE(fs::exists(tmp.Sub("rec/vid/v.mp4")));
    EXPECT_TRUE(fs::exists(tmp.Sub("rec/vid/keep.mp4")));
}

// A key-store error never ends the program: before the send it ends the task, after a
// registration it leaves the row Succeeded (a retry would register the item twice).
TEST_F(DeliveryTest, KeyStoreErrorsFailBeforeTheSendAndAreOnlyLoggedAfterRegistration) {
    StartCms();
    resume.throwOnAdd = true;
    Run(Params(course));
    EXPECT_EQ(Last().State, "Fail");
    EXPECT_EQ(Last().Error, "Send Info Error,Upload Stop");
    EXPECT_EQ(sender.starts, 0);
    EXPECT_FALSE(session.FSending);
    EXPECT_FALSE(tasks.TaskActive());

    resume.throwOnAdd = false;
    resume.throwOnDelete = true;
    settings.NextExecute = "/opt/next/run";
    const std::string src = tmp.Sub("rec/del");
    WriteText(src + "/x.txt", "x");
    std::string p = Params(src);
    Run(p.replace(p.find("&IsDelete=0"), 11, "&IsDelete=1"));
    ASSERT_EQ(sender.starts, 1);
    EXPECT_TRUE(registration.HandleEngineNotify(NOTIFY_DONE));
    EXPECT_EQ(Last().State, "Succeed 100%");
    EXPECT_EQ(host.programs, std::vector<std::string>{"/opt/next/run Null"});
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(cms->RequestsFor("WriteDatabase.aspx").size(), 1u);
}

// A result that comes when no task runs (a late one of a task already ended) touches no row
// and asks nothing of the CMS, even when the row at FTaskListCount is waiting.
TEST_F(DeliveryTest, EngineResultWithoutARunningTaskIsDropped) {
    StartCms();
    ASSERT_TRUE(tasks.AddUploadTask(Params(course)));
    for (int code : {NOTIFY_DONE, NOTIFY_SEND_FAILED, NOTIFY_OPEN_FAILED, NOTIFY_COPY_FAILED}) {
        EXPECT_TRUE(registration.HandleEngineNotify(code)) << code;
        EXPECT_EQ(tasks.Row(0).State, texts.Waiting) << code;
        EXPECT_EQ(tasks.FTaskListCount, 0);
    }
    EXPECT_EQ(sender.stops, 0);
    EXPECT_TRUE(copier.jobs.empty());
    EXPECT_TRUE(cms->Requests().empty());
}

// A link to a folder is neither listed nor measured: the send goes on without it.
TEST_F(DeliveryTest, FolderLinksAreLeftOutOfTheSendList) {
    StartCms("127.0.0.2", {"--serverip", "10.0.0.5"});
    fs::create_directory_symlink(course + "/media", course + "/media-link");
    fs::create_directory_symlink(course, course + "/media/up");
    Run(Params(course));
    ASSERT_EQ(Last().State, "Upload") << Last().Error;
    EXPECT_EQ(sender.files, (std::vector<std::string>{course + "/media/deep/b.bin", course + "/media/a.mp4",
                                                      course + "/index.htm"}));
    EXPECT_EQ(sender.total, 1017);
}

TEST_F(DeliveryTest, DeliveryCheckSendsADifferingCopyAgainOnceThenFailsAndTrustsAServerWithoutIt) {
    StartCms();
    cms->Set("writedb-answer", "0");
    kastrel::testing::TDigestStandIn server;
    settings.ServerHttpPort = server.Port();
    const std::string video = course + "/media/a.mp4";
    const std::string target = "D:\\Store\\CW\\media\\a.mp4";
    sender.resumedItems = {{video, target}};
    const std::string other(32, '0');
    auto done = [&] {
        session.FServerHost = "127.0.0.1"; // the upload server the send went to
        return registration.HandleEngineNotify(NOTIFY_DONE);
    };
    auto registrations = [&] { return cms->RequestsFor("WriteDatabase.aspx").size(); };

    // A differing copy: its record is dropped and the task starts again, unregistered; the
    // same difference a second time fails the task.
    server.Set(target, other);
    Run(Params(course));
    int starts = host.uploadStarts;
    EXPECT_TRUE(done());
    EXPECT_EQ(registrations(), 0u);
    EXPECT_EQ(resume.droppedFiles, std::vector<std::string>{sender.taskKey + "\\" + video});
    EXPECT_EQ(host.uploadStarts, starts + 1);
    EXPECT_EQ(Last().State, "Upload");
    EXPECT_TRUE(done());
    EXPECT_EQ(Last().State, "Fail");
    EXPECT_EQ(Last().Error, "Delivery Check Fail: " + video);
    EXPECT_EQ(registrations(), 0u);

    // Repaired by the second send: registered.
    server.Set(target, other);
    Run(Params(course));
    EXPECT_TRUE(done());
    server.Set(target, kastrel::FileDigest(video));
    EXPECT_TRUE(done());
    EXPECT_EQ(Last().State, "Succeed 100%");
    EXPECT_EQ(registrations(), 1u);

    // A server that does not know the command is trusted as before.
    for (int status : {404, 403}) {
        server.Set(target, other, status);
        Run(Params(course));
        EXPECT_TRUE(done());
        EXPECT_EQ(Last().State, "Succeed 100%") << status;
    }
    EXPECT_EQ(registrations(), 3u);
}

TEST_F(DeliveryTest, AcceptedRegistrationReachesTheTaskFileBeforeAnythingFollows) {
    StartCms();
    cms->Set("writedb-answer", "0");
    settings.NextExecute = "/opt/next/run";
    resume.steps = &host.steps;
    host.flushedState = [&] { return Last().State; };
    Run(Params(course));
    host.steps.clear();
    EXPECT_TRUE(registration.HandleEngineNotify(NOTIFY_DONE));
    // Nothing after the registration (the key, the next program, the source) comes before the
    // registered row is on disk.
    ASSERT_FALSE(host.steps.empty());
    EXPECT_EQ(host.steps.front(), "flush Succeed 100%");
    EXPECT_EQ(host.steps, (std::vector<std::string>{"flush Succeed 100%", "delete key", "program"}));
}
