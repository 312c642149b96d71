// One upload from task to CMS record, with the real receptrad, cms-sim and engines on
// loopback, driven through the main controller as the intake drives it.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>

#include "client/intake/uCommandDispatcher.h"
#include "client/shell/uMainForm.h"
#include "common/uConfig.h"
#include "common/uFileUtil.h"
#include "tests/client/upload/uUploadFakes.h"
#include "tests/e2e/uReceptraProcess.h"
#include "tests/support/uQtWait.h"
#include "tests/tools/cms-sim/uCmsSimProcess.h"

namespace fs = std::filesystem;
using namespace kastrel::client;
using kastrel::testing::TCmsSimProcess;
using kastrel::testing::TReceptraProcess;
using kastrel::testing::TTempFolder;

namespace {

bool WaitFor(const std::function<bool()>& cond, int boundMs = 15000) {
    return kastrel::testing::WaitForEvents(cond, boundMs);
}

void WriteBytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 7) & 0xFF);
    return s;
}

// Every file under from has the same bytes under to, and nothing else is there.
void ExpectSameTree(const fs::path& from, const fs::path& to) {
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(from)) {
        if (!e.is_regular_file()) continue;
        ++files;
        fs::path there = to / fs::relative(e.path(), from);
        ASSERT_TRUE(fs::exists(there)) << there;
        EXPECT_EQ(kastrel::ReadFile(there.string()), kastrel::ReadFile(e.path().string())) << there;
    }
    size_t delivered = 0;
    for (const auto& e : fs::recursive_directory_iterator(to))
        if (e.is_regular_file()) ++delivered;
    EXPECT_EQ(delivered, files);
}

class UploadE2E : public ::testing::Test {
protected:
    TTempFolder tmp;
    std::string storage = tmp.Sub("storage");
    std::string course = tmp.Sub("rec/course");
    int cmsPort = kastrel::testing::FreePort();
    std::unique_ptr<TReceptraProcess> server;
    std::unique_ptr<TCmsSimProcess> cms;
    std::unique_ptr<TMainForm> form;
    std::string localIP = "192.168.77.1"; // this PC as the controller sees it: not the CMS host

    void SetUp() override {
        WriteBytes(course + "/index.htm", "<html>course</html>");
        WriteBytes(course + "/empty.txt", "");
        WriteBytes(course + "/数据/讲义 一.txt", "非 ASCII");
        WriteBytes(course + "/media/deep/big.bin", Pattern(23553));
        fs::create_directories(course + "/media/none");
    }
    void TearDown() override {
        if (form) {
            form->StopTimers();
            form->StopEngines();
        }
    }

    void StartCms(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--host",    "127.0.0.2", "--port", std::to_string(cmsPort),
                                         "--virname", "Web"};
        args.insert(args.end(), extra.begin(), extra.end());
        cms = std::make_unique<TCmsSimProcess>(tmp.Sub("cms"), args);
    }
    void StartServer(int port = 0) {
        server = std::make_unique<TReceptraProcess>(tmp.Sub("server"), storage, port);
    }
    // trustedHosts: the CMS and the storage server by default; empty, the CMS (WebIP) and the
    // storage hosts it names.
    void StartClient(const std::string& trustedHosts = "127.0.0.2") {
        FillLanguageTable(TLanguageSet::Other);
        TClientConfig config;
        config.UploadPort = server ? server->UploadPort() : 1;
        config.WebIP = "127.0.0.2";
        config.TrustedHosts = trustedHosts;
        TMainFormDeps deps;
        deps.localIP = localIP;
        deps.localIPList = std::vector<std::string>{};
        deps.http = [](const std::string& url) {
            return kastrel::HttpGet(url, kastrel::THttpTimeouts{1000, 3000});
        };
        deps.selectIntervalMs = 20;
        deps.progressIntervalMs = 20;
        fs::create_directories(tmp.Sub("client"));
        form = std::make_unique<TMainForm>(config, tmp.Sub("client"), deps);
        form->StartTimers();
    }
    std::string Params(const std::string& path, const std::string& extra = "") const {
        return "RoomName=R1&IP=127.0.0.2&Port=" + std::to_string(cmsPort) + "&Path=" + path +
               "&ArrangeDate=2013-10-15&StartTime=08:00:00&StopTime=09:00:00&RoomID=7&ScheduleID=3&"
               "CourseName=课" +
               extra;
    }
    const TUploadRow& Row(int i) const { return form->TaskList().Row(i); }
    bool Ended(int i) const { return Row(i).State == "Fail" || Row(i).State == "Succeed 100%"; }
    // Adds a task and waits for its first end.
    int RunTask(const std::string& params, const std::string& fileName = "") {
        form->AddUploadTask(params, fileName);
        int row = form->TaskList().Count() - 1;
        EXPECT_TRUE(WaitFor([&] { return Ended(row); })) << Row(row).State;
        return row;
    }
    std::string Delivered(int row) const { return storage + "/D/Store/" + localIP + "/7/" + Row(row).CWName; }
};

} // namespace

TEST_F(UploadE2E, FolderCourseIsDeliveredAndRegistered) {
    StartServer();
    StartCms({"--virpath", "D:\\Store"});
    StartClient();
    int row = RunTask(Params(course));
    ASSERT_EQ(Row(row).State, "Succeed 100%") << Row(row).Error;
    ExpectSameTree(course, Delivered(row));
    EXPECT_TRUE(fs::exists(course)); // IsDelete absent: the source stays

    auto order = cms->Requests();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0].path, "/UploadResource/Geturl.htm");
    EXPECT_EQ(order[1].path, "/UploadResource/GetPath.aspx");
    EXPECT_EQ(order[2].path, "/UploadResource/WriteDatabase.aspx");
    const std::string expected =
        "Path=Web/" + localIP + "/7/" + Row(row).CWName +
        "/content.html&ArrangeDate=2013-10-15&StartTime=08:00:00&StopTime=09:00:00"
        "&RoomID=7&RoomName=%52%31&ScheduleID=3&Editer=0&FKResourceID=0&VideoQality=2"
        "&Duration=0&RecID=0&CourseName=%E8%AF%BE&MainTeacher=&Title=&ABCD=";
    const std::string& query = order[2].query;
    ASSERT_EQ(query.substr(0, expected.size()), expected);
    EXPECT_TRUE(std::regex_match(query.substr(expected.size()), std::regex("[0-9]{1,4}"))) << query;
    EXPECT_TRUE(std::regex_match(
        order[1].query, std::regex("ArrangeDate=2013-10-15&StartTime=08:00:00&StopTime=09:00:00&RoomID=7"
                                   "&RoomName=%52%31&ABCD=[0-9]+&CourseName=%E8%AF%BE&FKResourceID=0")))
        << order[1].query;
}

// The ordinary two-host school with TrustedHosts empty: the CMS (WebIP) names its storage
// server, which is trusted for the upload and remembered for later downloads; any other CMS
// or download host stays refused.
TEST_F(UploadE2E, TwoHostSchoolWithTheDefaultRule) {
    StartServer();
    StartCms({"--virpath", "D:\\Store", "--serverip", "127.0.0.3"});
    StartClient("");
    int row = RunTask(Params(course));
    ASSERT_EQ(Row(row).State, "Succeed 100%") << Row(row).Error;
    ExpectSameTree(course, Delivered(row));
    EXPECT_EQ(cms->RequestsFor("WriteDatabase.aspx").size(), 1u);

    auto download = [](const std::string& courseHost) {
        TDownLoadRequest r;
        r.CourseURL = "http://" + courseHost + ":8080/Courseware/127.0.0.1/7/CW1";
        r.LMSIP = "127.0.0.2";
        return r;
    };
    std::string foreignCms = Params(course);
    foreignCms.replace(foreignCms.find("IP=127.0.0.2"), 12, "IP=127.0.0.3");
    for (int run = 0; run < 2; ++run) { // and again after a restart: the storage host is remembered
        SCOPED_TRACE(run);
        const kastrel::TTrustedHosts& trusted = form->Trusted();
        EXPECT_EQ(DownloadCommandRefusal(download("127.0.0.3"), trusted, {}), "");
        EXPECT_EQ(DownloadCommandRefusal(download("127.0.0.4"), trusted, {}).rfind("course host of ", 0), 0u);
        // A storage host is not a CMS: a command naming it as one is refused as before.
        EXPECT_NE(UploadCommandRefusal(foreignCms, trusted).find("CMS host 127.0.0.3 not trusted"),
                  std::string::npos);
        form->StopTimers();
        form->StopEngines();
        form.reset();
        StartClient("");
    }
    // A list set by the operator is strict: the remembered host counts no more.
    form->Config().TrustedHosts = "127.0.0.2";
    EXPECT_NE(DownloadCommandRefusal(download("127.0.0.3"), form->Trusted(), {}), "");
}

// With a list, a storage host the CMS names outside it is refused, and the task ends Fail.
TEST_F(UploadE2E, AListedRuleRefusesAStorageHostOutsideIt) {
    StartServer();
    StartCms({"--virpath", "D:\\Store", "--serverip", "127.0.0.3"});
    StartClient("127.0.0.2");
    int row = RunTask(Params(course));
    EXPECT_EQ(Row(row).State, "Fail");
    EXPECT_EQ(Row(row).Error.rfind(
                  "Host not trusted: upload server 127.0.0.3 (127.0.0.3 is not in TrustedHosts)", 0),
              0u)
        << Row(row).Error;
    EXPECT_TRUE(cms->RequestsFor("WriteDatabase.aspx").empty());
}

// Values with an "&", blanks and quotes, as "/AddCourse" builds the task: the folder "Q&A 2" is
// the one delivered, the CMS is asked with the whole CourseName, and the stored task reads back
// whole after a restart.
TEST_F(UploadE2E, ValuesWithAmpersandsAndBlanksTravelWhole) {
    StartServer();
    StartCms({"--virpath", "D:\\Store", "--writedb-answer", "-1"});
    StartClient();
    const std::string folder = tmp.Sub("rec/Q&A 2");
    fs::copy(course, folder, fs::copy_options::recursive);
    WriteBytes(tmp.Sub("rec/Q"), "the wrong folder's neighbour");
    TTaskRecord r;
    r.RoomName = "R \"1\"";
    r.IP = "127.0.0.2";
    r.Port = std::to_string(cmsPort);
    r.Path = folder;
    r.ArrangeDate = "2013-10-15";
    r.RoomID = "7";
    r.IsDelete = "0";
    r.CourseName = "Lecture Two&IsDelete=1";
    int row = RunTask(BuildAddCourseParams(r));
    ASSERT_EQ(Row(row).Error, "Write Database Fail"); // kept in the task file
    ExpectSameTree(folder, Delivered(row));
    const std::string name = kastrel::UrlEncodeUtf8("Lecture Two&IsDelete=1");
    EXPECT_NE(cms->RequestsFor("GetPath.aspx").at(0).query.find("&CourseName=" + name + "&"),
              std::string::npos);
    EXPECT_NE(cms->RequestsFor("WriteDatabase.aspx").at(0).query.find("&CourseName=" + name + "&"),
              std::string::npos);

    // A restart: the task file holds the quoted items, read back whole.
    const std::string cw = Row(row).CWName;
    form->StopTimers();
    form->StopEngines();
    form->SaveTaskList(form->TaskFilePath());
    form.reset();
    StartClient();
    form->LoadTaskList(form->TaskFilePath());
    ASSERT_EQ(form->TaskList().Count(), 1);
    EXPECT_EQ(Row(0).Caption, folder);
    EXPECT_EQ(Row(0).CWName, cw);
    cms->Set("writedb-answer", "0");
    ASSERT_TRUE(WaitFor([&] { return Row(0).State == "Succeed 100%"; })) << Row(0).State << Row(0).Error;
    const auto reg = cms->RequestsFor("WriteDatabase.aspx");
    EXPECT_NE(reg.back().query.find("&RoomName=" + kastrel::UrlEncodeUtf8("R \"1\"") + "&"),
              std::string::npos);
    EXPECT_NE(reg.back().query.find("&CourseName=" + name + "&"), std::string::npos);
    EXPECT_TRUE(fs::exists(folder + "/index.htm")); // IsDelete stayed 0
}

TEST_F(UploadE2E, SingleFileTask) {
    StartServer();
    StartCms({"--virpath", "D:\\Store"});
    StartClient();
    WriteBytes(tmp.Sub("rec/single/Video1.mp4"), Pattern(23553));
    WriteBytes(tmp.Sub("rec/single/other.mp4"), "not this one");
    int row = RunTask(Params(tmp.Sub("rec/single/Video1.mp4")));
    ASSERT_EQ(Row(row).State, "Succeed 100%") << Row(row).Error;
    EXPECT_EQ(kastrel::ReadFile(Delivered(row) + "/Video1.mp4"), Pattern(23553));
    EXPECT_FALSE(fs::exists(Delivered(row) + "/other.mp4"));
    auto reg = cms->RequestsFor("WriteDatabase.aspx");
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].query.rfind(
                  "Path=Web/" + localIP + "/7/" + Row(row).CWName + "/%56%69%64%65%6F%31%2E%6D%70%34&", 0),
              0u)
        << reg[0].query;
}

TEST_F(UploadE2E, CopyRouteAndRegisterInPlace) {
    localIP = "127.0.0.2"; // the CMS host is this PC
    const std::string store = tmp.Sub("store");
    StartCms({"--virpath", store});
    StartClient();
    int copied = RunTask(Params(course));
    ASSERT_EQ(Row(copied).State, "Succeed 100%") << Row(copied).Error;
    ExpectSameTree(course, store + "/127.0.0.2/7/" + Row(copied).CWName);

    // A course that lies inside the storage folder is registered where it lies, never deleted.
    cms->Set("virpath", tmp.Sub("rec"));
    int inPlace = RunTask(Params(course, "&IsDelete=1"));
    ASSERT_EQ(Row(inPlace).State, "Succeed 100%") << Row(inPlace).Error;
    auto reg = cms->RequestsFor("WriteDatabase.aspx");
    ASSERT_EQ(reg.size(), 2u);
    EXPECT_EQ(reg[1].query.rfind("Path=Web/course/content.html&", 0), 0u) << reg[1].query;
    EXPECT_TRUE(fs::exists(course + "/index.htm"));
}

// The copy route after a refused registration: a source file changed before the retry is
// copied again, so the retry delivers (and registers) the course as it is now.
TEST_F(UploadE2E, CopyRouteRetryTakesTheChangedSource) {
    localIP = "127.0.0.2"; // the CMS host is this PC
    const std::string store = tmp.Sub("store");
    StartCms({"--virpath", store, "--writedb-answer", "-1"});
    StartClient();
    WriteBytes(tmp.Sub("rec/single/Video1.mp4"), "first take");
    int folder = RunTask(Params(course));
    int single = RunTask(Params(tmp.Sub("rec/single/Video1.mp4")));
    ASSERT_EQ(Row(folder).Error, "Write Database Fail");
    ASSERT_EQ(Row(single).Error, "Write Database Fail");
    WriteBytes(course + "/index.htm", "<html>course, edited</html>");
    WriteBytes(tmp.Sub("rec/single/Video1.mp4"), "second take, longer");
    cms->Set("writedb-answer", "0");
    for (int row : {folder, single})
        ASSERT_TRUE(WaitFor([&] { return Row(row).State == "Succeed 100%"; }))
            << Row(row).State << Row(row).Error;
    // (Both tasks may share a CW name, started within one second: the files are compared.)
    EXPECT_EQ(kastrel::ReadFile(store + "/127.0.0.2/7/" + Row(folder).CWName + "/index.htm"),
              "<html>course, edited</html>");
    EXPECT_EQ(kastrel::ReadFile(store + "/127.0.0.2/7/" + Row(folder).CWName + "/media/deep/big.bin"),
              Pattern(23553));
    EXPECT_EQ(kastrel::ReadFile(store + "/127.0.0.2/7/" + Row(single).CWName + "/Video1.mp4"),
              "second take, longer");
}

TEST_F(UploadE2E, EachFailureEndsTheTaskWhichIsRetriedOnTheNextPass) {
    StartServer();
    const int uploadPort = server->UploadPort();
    StartCms({"--virpath", "D:\\Store"});
    StartClient();
    struct {
        std::string name;
        std::function<void()> breakIt, fixIt;
        std::string message;
    } cases[] = {
        {"CMS down", [&] { cms.reset(); },
         [&] {
             StartCms({"--virpath", "D:\\Store"});
         },
         "Get GetURL.htm Info Fail"},
        {"no root in Geturl.htm", [&] { cms->Set("geturl-mode", "garbage"); },
         [&] { cms->Set("geturl-mode", "ok"); }, "Get GetURL.htm Info Fail"},
        {"virpath missing", [&] { cms->Set("virpath", ""); }, [&] { cms->Set("virpath", "D:\\Store"); },
         "Get CMS Info Fail虚拟目录为空"},
        {"server down", [&] { server.reset(); }, [&] { StartServer(uploadPort); },
         "Target Server Connect Fail"},
        {"registration refused", [&] { cms->Set("writedb-answer", "-1"); },
         [&] { cms->Set("writedb-answer", "0"); }, "Write Database Fail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.breakIt();
        int row = RunTask(Params(course));
        ASSERT_EQ(Row(row).State, "Fail");
        EXPECT_EQ(Row(row).Error, c.message);
        const std::string cw = Row(row).CWName;
        c.fixIt();
        ASSERT_TRUE(WaitFor([&] { return Row(row).State == "Succeed 100%"; }))
            << Row(row).State << Row(row).Error;
        EXPECT_EQ(Row(row).CWName, cw);
        ExpectSameTree(course, Delivered(row));
    }
}

TEST_F(UploadE2E, SourceDeletedOnlyAfterSuccessfulRegistration) {
    StartServer();
    StartCms({"--virpath", "D:\\Store", "--writedb-answer", "-1"});
    StartClient();
    const std::string src = tmp.Sub("rec/todelete");
    fs::copy(course, src, fs::copy_options::recursive);
    int row = RunTask(Params(src, "&IsDelete=1"));
    ASSERT_EQ(Row(row).State, "Fail");
    EXPECT_TRUE(fs::exists(src + "/index.htm"));
    cms->Set("writedb-answer", "1");
    ASSERT_TRUE(WaitFor([&] { return Row(row).State == "Succeed 100%"; }));
    EXPECT_FALSE(fs::exists(src));
    ExpectSameTree(course, Delivered(row));
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
