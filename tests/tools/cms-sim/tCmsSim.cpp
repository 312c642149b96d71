// cms-sim as the tests and the demo use it: pages answer from its settings, misbehave when
// told, and every request is recorded with its raw query.
#include <filesystem>
#include <gtest/gtest.h>

#include "common/uConfig.h"
#include "tests/tools/cms-sim/uCmsSimProcess.h"

using namespace kastrel;
using kastrel::testing::TCmsSimProcess;

namespace {

// The folder name joins the process id and the running test's name, so tests in parallel
// processes, or one after another in one process, do not share a record file.
std::string TempFolder() {
    auto p = std::filesystem::temp_directory_path() /
             ("cms-sim-test-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Goes before the create: a record file left by an earlier process with the same id would
    // otherwise add to the request counts.
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    return p.string();
}

// Gives the page's body, or an empty string when the request fails, so a caller can compare the
// result directly in either case.
std::string Page(const TCmsSimProcess& sim, const std::string& pageAndQuery) {
    return HttpGet("http://127.0.0.1:" + std::to_string(sim.Port()) + "/UploadResource/" + pageAndQuery,
                   THttpTimeouts{2000, 2000});
}

} // namespace

// The page names are sent in differing case ("getpath.aspx" here, "GetPath.aspx" elsewhere) and
// must be answered alike.
TEST(CmsSim, PagesAnswerFromSettingsAndRecordRawQueries) {
    TCmsSimProcess sim(TempFolder(),
                       {"--virpath", "D:\\Store", "--virname", "Web", "--serverip", "10.0.0.5"});
    EXPECT_EQ(Page(sim, "Geturl.htm?ABCD=5"),
              "<UrlList><Html HtmlType=\"GetPath\" URL=\"GetPath.aspx\"/><Html HtmlType=\"WriteDatabase\" "
              "URL=\"WriteDatabase.aspx\"/></UrlList>");
    EXPECT_EQ(Page(sim, "getpath.aspx?RoomName=%E6%95%99"),
              "<PathInfo><virpath virpath=\"D:\\Store\" virname=\"Web\" serverip=\"10.0.0.5\"/></PathInfo>");
    EXPECT_EQ(Page(sim, "WriteDatabase.aspx?Path=a/b%20c"), "0");

    auto reqs = sim.Requests();
    // An ASSERT, since the lines below index the list and would read past its end if a request
    // were missing.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].path, "/UploadResource/Geturl.htm");
    EXPECT_EQ(reqs[0].query, "ABCD=5");
    // The query must come back as sent: decoded, "%E6%95%99" would be three raw bytes and this
    // comparison would fail.
    EXPECT_EQ(reqs[1].query, "RoomName=%E6%95%99");
    EXPECT_EQ(reqs[2].query, "Path=a/b%20c");
}

TEST(CmsSim, RoomsRoutedToTheirOwnServerOthersToTheDefault) {
    TCmsSimProcess sim(TempFolder(), {"--virpath", "D:\\S", "--serverip", "10.0.0.5", "--route",
                                      "7=127.0.0.11,8=127.0.0.12"});
    // No --virname is passed here, so the expected answer carries the default, "Courseware".
    auto answer = [](const char* ip) {
        return std::string("<PathInfo><virpath virpath=\"D:\\S\" virname=\"Courseware\" serverip=\"") + ip +
               "\"/></PathInfo>";
    };
    EXPECT_EQ(Page(sim, "GetPath.aspx?RoomName=a&RoomID=7"), answer("127.0.0.11"));
    EXPECT_EQ(Page(sim, "GetPath.aspx?RoomID=8&RoomName=b"), answer("127.0.0.12"));
    EXPECT_EQ(Page(sim, "GetPath.aspx?RoomID=9"), answer("10.0.0.5"));
    // Setting the route replaces the whole list and does not add to it: afterwards room 9 has its
    // own server and room 7 falls back to 10.0.0.5.
    sim.Set("route", "9=127.0.0.13");
    EXPECT_EQ(Page(sim, "GetPath.aspx?RoomID=9"), answer("127.0.0.13"));
    EXPECT_EQ(Page(sim, "GetPath.aspx?RoomID=7"), answer("10.0.0.5"));
    // "7" names a room without a server; cms-sim refuses it and Set turns the refusal into an
    // exception.
    EXPECT_ANY_THROW(sim.Set("route", "7"));
}

TEST(CmsSim, MisbehavesWhenToldAndRecoversWhenToldAgain) {
    // The stall of 3000 ms is longer than the bounds given to HttpGet, so a stalled page shows as
    // a timeout and not as a late answer.
    TCmsSimProcess sim(TempFolder(), {"--stall-ms", "3000"});
    sim.Set("geturl-mode", "refuse");
    EXPECT_EQ(Page(sim, "Geturl.htm"), ""); // 500: HttpGet gives nothing
    sim.Set("geturl-mode", "garbage");
    EXPECT_EQ(Page(sim, "Geturl.htm").find("<UrlList>"), std::string::npos);
    sim.Set("writedb-mode", "stall");
    // Calls HttpGet directly for a bound of 300 ms, which keeps the wait short.
    EXPECT_EQ(HttpGet("http://127.0.0.1:" + std::to_string(sim.Port()) + "/UploadResource/WriteDatabase.aspx",
                      THttpTimeouts{1000, 300}),
              "");
    // The mode goes back to "ok" first, so that the next answer is the configured "-1" and not
    // another stall.
    sim.Set("writedb-mode", "ok");
    sim.Set("writedb-answer", "-1");
    EXPECT_EQ(Page(sim, "WriteDatabase.aspx"), "-1");
    sim.Set("geturl-mode", "ok");
    sim.Set("absolute-urls", "1");
    EXPECT_NE(
        Page(sim, "Geturl.htm")
            .find("URL=\"http://127.0.0.1:" + std::to_string(sim.Port()) + "/UploadResource/GetPath.aspx\""),
        std::string::npos);
}

TEST(CmsSim, DownloadAndEditorPages) {
    TCmsSimProcess sim(TempFolder(),
                       {"--course-folder", "/srv/course 1", "--course-list", "http://h/a|http://h/b"});
    // GetPath.aspx with only an ID is the download side's; with a task's values the upload side's
    EXPECT_EQ(Page(sim, "GetPath.aspx?ID=9"), "/srv/course 1");
    EXPECT_NE(Page(sim, "GetPath.aspx?ArrangeDate=2024-05-01&ID=9").find("<PathInfo>"), std::string::npos);
    EXPECT_EQ(Page(sim, "DownXml.xml"),
              "<Resouecs><Course Path=\"http://h/a\"/><Course Path=\"http://h/b\"/></Resouecs>");
    EXPECT_EQ(Page(sim, "UpdateDownPercent.aspx?ID=1&State=1"), "0");
    // The editor's pages sit at the root, not under /UploadResource/, so Page cannot be used for
    // them.
    std::string editor = "http://127.0.0.1:" + std::to_string(sim.Port());
    EXPECT_EQ(HttpGet(editor + "/OpenFile?ID=1&FilePath=/x&IP=127.0.0.1&DeleteCourse=0"), "0");
    EXPECT_EQ(HttpGet(editor + "/DownState?ID=1&State=0"), "0");
    // at(0) throws when nothing was recorded, which fails the test instead of reading an empty
    // list.
    EXPECT_EQ(sim.RequestsFor("OpenFile").at(0).query, "ID=1&FilePath=/x&IP=127.0.0.1&DeleteCourse=0");
    sim.Set("coursefolder-mode", "refuse");
    EXPECT_EQ(Page(sim, "GetPath.aspx?ID=9"), "");
}
