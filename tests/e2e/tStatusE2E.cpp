// The operator's view during a real upload: dispatrad sends a course into a throttled
// receptrad; its /status.json shows the connection and then the delivered files, the
// counters of both programs agree with what was sent, the metrics pass promtool, the page
// renders in a headless browser, and callers outside the allow-lists get 403.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>

#include "common/uFileUtil.h"
#include "tests/client/upload/uUploadFakes.h"
#include "tests/e2e/uReceptraProcess.h"
#include "tests/support/uRawHttp.h"
#include "tests/support/uRunProgram.h"
#include "tests/tools/cms-sim/uCmsSimProcess.h"

extern char** environ;

namespace fs = std::filesystem;
using kastrel::testing::TCmsSimProcess;
using kastrel::testing::TReceptraProcess;
using kastrel::testing::TTempFolder;

namespace {

bool WaitUntil(const std::function<bool()>& cond, int boundMs = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        ::poll(nullptr, 0, 50);
    }
    return true;
}

void WriteBytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The body of a GET from the address from, "" unless the answer is 200.
std::string Body(int port, const std::string& target, const std::string& from = "127.0.0.1") {
    std::string a = kastrel::testing::Get(port, target, from);
    if (a.rfind("HTTP/1.1 200", 0) != 0) return "";
    std::size_t at = a.find("\r\n\r\n");
    return at == std::string::npos ? "" : a.substr(at + 4);
}

int Status(int port, const std::string& target, const std::string& from) {
    std::string a = kastrel::testing::Get(port, target, from);
    return a.size() > 12 ? std::atoi(a.c_str() + 9) : 0;
}

// The value of one sample ("name{labels}" exactly as written), -1 when missing.
double Metric(const std::string& text, const std::string& sample) {
    std::size_t at = 0;
    while ((at = text.find(sample + " ", at)) != std::string::npos) {
        if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + sample.size() + 1));
        ++at;
    }
    return -1;
}

// A number field of the first object of the JSON array named key, -1 when missing.
long long FirstOf(const std::string& json, const std::string& array, const std::string& field) {
    std::size_t at = json.find("\"" + array + "\":[{");
    if (at == std::string::npos) return -1;
    std::size_t f = json.find("\"" + field + "\":", at);
    std::size_t end = json.find("}", at);
    if (f == std::string::npos || f > end) return -1;
    return std::stoll(json.substr(f + field.size() + 3));
}

class TDispatrad {
public:
    TDispatrad(const std::string& home, const std::string& argument) {
        std::vector<std::string> words{KASTREL_DISPATRAD_PATH, "--home", home, argument};
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (posix_spawn(&FPid, KASTREL_DISPATRAD_PATH, nullptr, nullptr, argv.data(), environ) != 0)
            FPid = -1;
    }
    ~TDispatrad() {
        if (FPid <= 0) return;
        ::kill(FPid, SIGTERM);
        ::waitpid(FPid, nullptr, 0);
    }
    TDispatrad(const TDispatrad&) = delete;
    TDispatrad& operator=(const TDispatrad&) = delete;
    bool Running() const { return FPid > 0; }

private:
    pid_t FPid = -1;
};

class StatusE2E : public ::testing::Test {
protected:
    TTempFolder tmp;
    std::string storage = tmp.Sub("storage");
    std::string virpath = storage + "/srv";
    std::string course = tmp.Sub("rec/course");
    std::string prog = tmp.Sub("prog");
    int dispatraHttp = kastrel::testing::FreePort();

    void SetUp() override {
        ::setenv("XDG_DATA_HOME", tmp.Sub("data").c_str(), 1);
        fs::create_directories(virpath);
        fs::create_directories(prog);
    }
    bool Promtool(const std::string& text, std::string& said) {
        const std::string in = tmp.Sub("metrics.txt"), out = tmp.Sub("promtool.txt");
        std::ofstream(in, std::ios::binary) << text;
        int rc = kastrel::testing::RunProgram({"promtool", "check", "metrics"}, in, out);
        said = kastrel::ReadFile(out);
        return rc == 0 && said.empty(); // it prints nothing when it has no remark
    }
};

} // namespace

TEST_F(StatusE2E, AnUploadShowsOnThePageInTheJsonAndInBothProgramsMetrics) {
    // Many files of 64 KiB at 256 KiB/s: some 12 s in all, long enough to look at the
    // connection meanwhile, while each file is confirmed well inside the client's wait.
    const std::string first(5000, 'f'), part(64 << 10, 'p');
    WriteBytes(course + "/a/first.bin", first);
    std::uint64_t files = 1, bytes = first.size();
    for (int i = 10; i < 58; ++i, ++files, bytes += part.size())
        WriteBytes(course + "/part" + std::to_string(i) + ".bin", part);
    TReceptraProcess server(tmp.Sub("server"), storage, 0, 2,
                            "[Security]\nHttpAllowFrom=127.0.0.1\nStatusAllowFrom=127.0.0.5\n");
    TCmsSimProcess cms(tmp.Sub("cms"), {"--host", "127.0.0.2", "--virpath", virpath, "--virname", "Web",
                                        "--serverip", "127.0.0.3"});
    {
        std::ofstream ini(prog + "/Dispatra.ini");
        ini << "[HttpServer]\nPort=" << dispatraHttp << "\n[Upload]\nUDPPort=" << kastrel::testing::FreePort()
            << "\nPort=" << server.UploadPort()
            << "\n[Security]\nTrustedHosts=127.0.0.2 127.0.0.3\nStatusAllowFrom=127.0.0.1\n";
    }
    const int http = server.HttpPort();
    ASSERT_TRUE(kastrel::testing::WaitForListener("127.0.0.1", http, 10000));

    // The allow-lists: the command list and the status list read the page; a recording PC
    // (AllowFrom may call the upload's own commands) and anyone else get 403.
    EXPECT_EQ(Status(http, "/status", "127.0.0.1"), 200);
    EXPECT_EQ(Status(http, "/status.json", "127.0.0.5"), 200);
    EXPECT_EQ(Status(http, "/metrics", "127.0.0.5"), 200);
    for (const char* doc : {"/status", "/status.js", "/status.json", "/metrics"})
        EXPECT_EQ(Status(http, doc, "127.0.0.6"), 403) << doc;
    // The status list reads, it does not command.
    EXPECT_EQ(Status(http, "/GetDiskSize?Path=D:\\", "127.0.0.5"), 403);

    const std::string task =
        "RoomName=R1&IP=127.0.0.2&Port=" + std::to_string(cms.Port()) + "&Path=" + course +
        "&ArrangeDate=2026-12-18&StartTime=08:00:00&StopTime=09:00:00&RoomID=7&IsDelete=0"
        "&ScheduleID=3&ProcessingID=P1&CourseName=C";
    TDispatrad client(prog, task);
    ASSERT_TRUE(client.Running());

    // The connection row: its sender, the course folder, a part file, and bytes that grow.
    std::string json;
    ASSERT_TRUE(WaitUntil([&] {
        json = Body(http, "/status.json");
        return json.find("/part1") != std::string::npos && FirstOf(json, "connections", "totalBytes") > 0;
    })) << json;
    const std::regex sender("\"connections\":\\[\\{\"id\":\\d+,\"sender\":\"127\\.0\\.0\\.\\d+:\\d+\"");
    EXPECT_TRUE(std::regex_search(json, sender)) << json;
    EXPECT_NE(json.find("\"folder\":\"" + virpath + "/"), std::string::npos) << json;
    const long long seen = FirstOf(json, "connections", "totalBytes");
    ASSERT_TRUE(WaitUntil([&] {
        json = Body(http, "/status.json");
        return FirstOf(json, "connections", "totalBytes") > seen;
    })) << json;
    EXPECT_NE(json.find("/a/first.bin\",\"size\":5000"), std::string::npos) << json;

    // The page in a browser, while the upload runs: rows, bars and the chart's points.
    const fs::path shots = fs::path(KASTREL_BUILD_DIR) / "test-artifacts";
    fs::create_directories(shots);
    const std::string url = "http://127.0.0.1:" + std::to_string(http) + "/status";
    const std::string dom = tmp.Sub("dom.html"), log = tmp.Sub("chromium.txt");
    int rc = kastrel::testing::RunProgram(
        kastrel::testing::ChromiumArgs(tmp.Sub("profile1"), {"--virtual-time-budget=5000", "--dump-dom"},
                                       url),
        "", dom);
    ASSERT_EQ(rc, 0) << kastrel::ReadFile(dom);
    const std::string page = kastrel::ReadFile(dom);
    EXPECT_NE(page.find("<tbody><tr><td>127.0.0."), std::string::npos) << page; // the connection row
    EXPECT_NE(page.find(".bin</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("/a/first.bin</td>"), std::string::npos) << page; // a delivered file
    EXPECT_TRUE(std::regex_search(page, std::regex("class=\"bar( full)?\"><span style=\"width: [0-9.]+%")))
        << page;
    EXPECT_NE(page.find("<td class=\"path\">" + storage), std::string::npos) << page; // the storage root
    std::smatch points;
    ASSERT_TRUE(std::regex_search(page, points, std::regex("points=\"([^\"]*)\""))) << page;
    EXPECT_EQ(std::count(points[1].first, points[1].second, ','), 60) << points[1];
    EXPECT_NE(page.find("data-updated="), std::string::npos);
    const fs::path shot = shots / "status-page.png";
    fs::remove(shot);
    rc = kastrel::testing::RunProgram(
        kastrel::testing::ChromiumArgs(
            tmp.Sub("profile2"),
            {"--virtual-time-budget=5000", "--window-size=1280,1600", "--screenshot=" + shot.string()}, url),
        "", log);
    EXPECT_EQ(rc, 0) << kastrel::ReadFile(log);
    EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 10000u) << shot;

    // Delivered and registered; the connection ends when the client stops its engine.
    ASSERT_TRUE(WaitUntil([&] { return !cms.RequestsFor("WriteDatabase.aspx").empty(); }, 60000));
    ASSERT_TRUE(WaitUntil([&] {
        json = Body(http, "/status.json");
        return json.find("\"deliveredFolders\":[{") != std::string::npos;
    })) << json;
    for (const char* name : {"/a/first.bin\"", "/part10.bin\"", "/part57.bin\""})
        EXPECT_NE(json.find(name), std::string::npos) << name << json;
    // The course folder is the CW folder that holds every file, subfolders included.
    const std::regex folder("\"deliveredFolders\":\\[\\{\"sender\":\"[^\"]+\",\"folder\":\"" + virpath +
                            "/[^/\"]+/7/CW[0-9]+\",\"files\":" + std::to_string(files) +
                            ",\"size\":" + std::to_string(bytes) + ",");
    EXPECT_TRUE(std::regex_search(json, folder)) << json;
    EXPECT_NE(json.find("\"connections\":[]"), std::string::npos) << json;

    // Both programs' counters agree with what was sent, and promtool takes both texts.
    const std::string rm = Body(http, "/metrics", "127.0.0.5");
    std::string dm;
    ASSERT_TRUE(WaitUntil([&] {
        dm = Body(dispatraHttp, "/metrics");
        // The task counts follow the rows once the main thread has shown the change.
        return Metric(dm, "kastrel_registrations_total{result=\"accepted\"}") == 1 &&
               Metric(dm, "kastrel_tasks{state=\"succeeded\"}") == 1;
    })) << dm;
    EXPECT_EQ(Metric(rm, "kastrel_received_files_total"), files) << rm;
    EXPECT_EQ(Metric(rm, "kastrel_received_bytes_total"), bytes) << rm;
    EXPECT_EQ(Metric(dm, "kastrel_sent_files_total"), files) << dm;
    EXPECT_EQ(Metric(dm, "kastrel_sent_bytes_total"), Metric(rm, "kastrel_upload_wire_bytes_total"))
        << dm << rm;
    EXPECT_EQ(Metric(dm, "kastrel_upload_jobs_total{result=\"done\"}"), 1) << dm;
    EXPECT_EQ(Metric(rm, "kastrel_upload_connections_open"), 0) << rm;
    EXPECT_GT(
        Metric(rm, "kastrel_http_requests_total{port=\"command\",document=\"/status.json\",status=\"200\"}"),
        2)
        << rm;
    EXPECT_EQ(Metric(rm, "kastrel_http_requests_total{port=\"command\",document=\"/status\",status=\"403\"}"),
              1)
        << rm;
    EXPECT_GT(Metric(rm, "kastrel_storage_free_bytes{root=\"" + storage + "\"}"), 0) << rm;
    std::string said;
    EXPECT_TRUE(Promtool(rm, said)) << said << rm;
    EXPECT_TRUE(Promtool(dm, said)) << said << dm;
    // Dispatra's metrics answer StatusAllowFrom alone, not every sender of commands.
    EXPECT_EQ(Status(dispatraHttp, "/metrics", "127.0.0.6"), 403);
}
