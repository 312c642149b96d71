// Restarts as an operator makes them: dispatrad, receptrad and cms-sim as processes on
// loopback, the storage server naming its folders in POSIX form.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "client/upload/uCourseInfoFile.h"
#include "common/uConfig.h"
#include "common/uFileUtil.h"
#include "common/uHttpClient.h"
#include "tests/client/upload/uUploadFakes.h"
#include "tests/e2e/uReceptraProcess.h"
#include "tests/tools/cms-sim/uCmsSimProcess.h"

extern char** environ;

namespace fs = std::filesystem;
using kastrel::testing::TCmsSimProcess;
using kastrel::testing::TReceptraProcess;
using kastrel::testing::TTempFolder;

namespace {

bool WaitUntil(const std::function<bool()>& cond, int boundMs = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        ::poll(nullptr, 0, 20);
    }
    return true;
}

void WriteBytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// What tells a file written again from one left alone.
struct TFileStamp {
    ino_t ino = 0;
    long long mtimeNs = -1;
    long long size = -1;
    bool operator==(const TFileStamp&) const = default;
};

TFileStamp Stamp(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
            static_cast<long long>(st.st_size)};
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class TDispatrad {
public:
    TDispatrad(const std::string& home, const std::string& argument) {
        std::vector<std::string> words{DISPATRAD_PATH, "--home", home, argument};
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (posix_spawn(&FPid, DISPATRAD_PATH, nullptr, nullptr, argv.data(), environ) != 0) FPid = -1;
    }
    ~TDispatrad() { Stop(); }
    TDispatrad(const TDispatrad&) = delete;
    TDispatrad& operator=(const TDispatrad&) = delete;
    bool Running() const { return FPid > 0; }
    // SIGKILL, as a crash or a power cut ends it.
    void Kill() {
        if (FPid <= 0) return;
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, nullptr, 0);
        FPid = -1;
    }
    // SIGTERM, as the operator stops it; its exit code.
    int Stop() {
        if (FPid <= 0) return -1;
        ::kill(FPid, SIGTERM);
        int status = 0;
        ::waitpid(FPid, &status, 0);
        FPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t FPid = -1;
};

class RestartE2E : public ::testing::Test {
protected:
    TTempFolder tmp;
    std::string storage = tmp.Sub("storage");
    std::string virpath = storage + "/srv"; // a POSIX folder of a Linux-hosted server
    std::string course = tmp.Sub("rec/course");
    std::string prog = tmp.Sub("prog");
    int uploadPort = kastrel::testing::FreePort();
    // Where the delivery check asks: a port of this test's own, not the default 9700 that a
    // receptrad running on this machine may hold.
    int checkPort = kastrel::testing::FreePort();
    std::unique_ptr<TReceptraProcess> server;
    std::unique_ptr<TCmsSimProcess> cms;

    void SetUp() override {
        ::setenv("XDG_DATA_HOME", tmp.Sub("data").c_str(), 1);
        fs::create_directories(virpath);
        fs::create_directories(prog);
    }
    void WriteIni(bool uploadsOpen) {
        std::ofstream ini(prog + "/Dispatra.ini");
        ini << "[HttpServer]\nPort=" << kastrel::testing::FreePort()
            << "\n[Upload]\nUDPPort=" << kastrel::testing::FreePort() << "\nPort=" << uploadPort
            << "\nServerHttpPort=" << checkPort
            << "\n[Security]\nTrustedHosts=127.0.0.2 127.0.0.3\n[Timing]\n"
            << (uploadsOpen ? "TimingActive=0\n"
                            : "TimingActive=1\nTimingStartTime=10:00:00\nTimingStopTime=10:00:00\n");
    }
    std::string Task() const {
        return "RoomName=R1&IP=127.0.0.2&Port=" + std::to_string(cms->Port()) + "&Path=" + course +
               "&ArrangeDate=2026-12-18&StartTime=08:00:00&StopTime=09:00:00&RoomID=7&IsDelete=0&ScheduleID=3"
               "&ProcessingID=P1&CourseName=C";
    }
    // The stored texts a restart would find (the task file with its journal replayed), a line each.
    std::string TaskFile() const {
        std::string out;
        for (const auto& text : kastrel::client::TTaskFileKeeper(prog + "/CourseInfo.xml").Load())
            out += text + "\n";
        return out;
    }
    // The CW folders the server holds for the task (this PC's address is the program's own).
    std::vector<fs::path> CWFolders() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& ip : fs::directory_iterator(virpath, ec))
            for (const auto& cw : fs::directory_iterator(ip.path() / "7", ec)) out.push_back(cw.path());
        return out;
    }
    size_t Registrations() const { return cms->RequestsFor("WriteDatabase.aspx").size(); }
};

} // namespace

// A task saved before its first selection, then cut mid-transfer, then restarted three
// times: one CW folder, one CWName item, and no file that reached the server is sent again.
TEST_F(RestartE2E, CWNameAndDeliveredFilesSurviveRestartsAndACut) {
    const std::string small = std::string(5000, 's');
    const std::string big(2 << 20, 'b');
    WriteBytes(course + "/a/first.bin", small); // folders go first: it is sent before big.bin
    WriteBytes(course + "/big.bin", big);
    // The limit counts 128 bytes a millisecond per unit: big.bin takes some 16 s to arrive.
    server = std::make_unique<TReceptraProcess>(tmp.Sub("server"), storage, uploadPort, 1);
    cms = std::make_unique<TCmsSimProcess>(
        tmp.Sub("cms"), std::vector<std::string>{"--host", "127.0.0.2", "--virpath", virpath, "--virname",
                                                 "Web", "--serverip", "127.0.0.3", "--writedb-answer", "-1"});

    // Added while the upload window is closed: stored with an empty CW name.
    WriteIni(false);
    {
        TDispatrad d(prog, Task());
        ASSERT_TRUE(d.Running());
        ASSERT_TRUE(WaitUntil([&] { return TaskFile().find("ProcessingID=P1") != std::string::npos; }));
        ASSERT_EQ(d.Stop(), 0);
    }
    ASSERT_EQ(Count(TaskFile(), "CWName="), 1u) << TaskFile();

    // The first selection: cut while big.bin crawls through the throttled server.
    WriteIni(true);
    fs::path cw;
    {
        TDispatrad d(prog, "-OSBOOT");
        ASSERT_TRUE(WaitUntil([&] {
            auto f = CWFolders();
            if (f.size() != 1) return false;
            cw = f[0];
            return Stamp(cw / "a" / "first.bin").size == 5000 && fs::exists(cw / "big.bin");
        })) << "nothing arrived at "
            << virpath;
        ASSERT_EQ(d.Stop(), 0);
    }
    const TFileStamp first = Stamp(cw / "a" / "first.bin");
    ASSERT_LT(Stamp(cw / "big.bin").size, static_cast<long long>(big.size())); // really cut
    ASSERT_EQ(Count(TaskFile(), "CWName=" + cw.filename().string()), 1u) << TaskFile();
    server.reset();
    server = std::make_unique<TReceptraProcess>(tmp.Sub("server"), storage, uploadPort);

    TFileStamp bigDone;
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE("restart " + std::to_string(run));
        const size_t before = Registrations();
        {
            TDispatrad d(prog, "-OSBOOT");
            ASSERT_TRUE(WaitUntil([&] { return Registrations() > before; }));
            ASSERT_EQ(d.Stop(), 0);
        }
        ASSERT_EQ(CWFolders(), std::vector<fs::path>{cw});
        EXPECT_EQ(Stamp(cw / "a" / "first.bin"), first);
        EXPECT_EQ(kastrel::ReadFile((cw / "big.bin").string()), big);
        if (run == 1) bigDone = Stamp(cw / "big.bin");
        EXPECT_EQ(Stamp(cw / "big.bin"), bigDone);
        const std::string text = TaskFile();
        EXPECT_EQ(Count(text, "CWName="), 1u) << text;
        EXPECT_EQ(Count(text, "CWName=" + cw.filename().string()), 1u) << text;
    }
    auto reg = cms->RequestsFor("WriteDatabase.aspx");
    ASSERT_FALSE(reg.empty());
    EXPECT_NE(reg.back().query.find("/7/" + cw.filename().string() + "/content.html"), std::string::npos)
        << reg.back().query;
}

// Killed the moment after the CMS accepted the registration (its next program has started):
// started again, the row is registered and the course is not registered a second time.
TEST_F(RestartE2E, KilledRightAfterTheRegistrationDoesNotRegisterAgain) {
    WriteBytes(course + "/index.htm", "<html/>");
    server = std::make_unique<TReceptraProcess>(tmp.Sub("server"), storage, uploadPort);
    cms = std::make_unique<TCmsSimProcess>(
        tmp.Sub("cms"), std::vector<std::string>{"--host", "127.0.0.2", "--virpath", virpath, "--virname",
                                                 "Web", "--serverip", "127.0.0.1", "--writedb-answer", "0"});
    const std::string marker = tmp.Sub("next") + "/started";
    const std::string next = tmp.Sub("next") + "/next.sh";
    fs::create_directories(tmp.Sub("next"));
    {
        std::ofstream script(next);
        script << "#!/bin/sh\n: > '" << marker << "'\n";
    }
    fs::permissions(next, fs::perms::owner_all);
    const int httpPort = kastrel::testing::FreePort();
    {
        std::ofstream ini(prog + "/Dispatra.ini");
        ini << "[HttpServer]\nPort=" << httpPort << "\n[Upload]\nUDPPort=" << kastrel::testing::FreePort()
            << "\nPort=" << uploadPort << "\nServerHttpPort=" << checkPort
            << "\n[Execute]\nNextExecute=" << next
            << "\n[Security]\nTrustedHosts=127.0.0.1 127.0.0.2\n[Timing]\nTimingActive=0\n";
    }
    {
        TDispatrad d(prog, Task());
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(marker); })) << "the course was not registered";
        d.Kill();
    }
    ASSERT_EQ(Registrations(), 1u);
    // A registered row leaves the task file: nothing is left to send or register again.
    ASSERT_EQ(TaskFile().find("ProcessingID=P1"), std::string::npos) << TaskFile();

    TDispatrad again(prog, "-OSBOOT");
    kastrel::THttpClient http;
    std::string answer;
    auto ask = [&] {
        return http
            .Get("http://127.0.0.1:" + std::to_string(httpPort) + "/CheckProcessing?Processing=P1", answer)
            .ok;
    };
    ASSERT_TRUE(WaitUntil(ask)) << "the restarted dispatrad does not answer";
    EXPECT_EQ(answer, ""); // no row for the item
    EXPECT_EQ(Registrations(), 1u);
}
