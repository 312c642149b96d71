// The program as a school runs it: dispatrad processes in a temporary program folder and
// machine dir, driven over their real channels.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "common/uIniFile.h"
#include "tests/client/intake/uIntakeTestKit.h"
#include "tests/support/uFreePort.h"

extern char** environ;

using namespace kastrel::client::test;

namespace {

int FreePort(int type) {
    return kastrel::testing::FreeLoopbackPort(type);
}

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Task(const std::string& id) {
    return "RoomName=R1&IP=127.0.0.1&Port=1&Path=/nowhere/" + id +
           "&ArrangeDate=2026-12-18&StartTime=&StopTime="
           "&RoomID=0&IsDelete=0&ScheduleID=0&ProcessingID=" +
           id + "&CourseName=C";
}

class DispatradTest : public ::testing::Test {
protected:
    DispatradTest() : home("dispatrad") {
        ::setenv("XDG_DATA_HOME", (home.dir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.dir / "config").c_str(), 1);
        httpPort = FreePort(SOCK_STREAM);
        udpPort = FreePort(SOCK_DGRAM);
        fs::create_directories(prog);
        // Timing on with equal times: no task ever starts, so rows stay Waiting.
        std::ofstream(prog / "Dispatra.ini")
            << "[HttpServer]\nPort=" << httpPort << "\n[Upload]\nUDPPort=" << udpPort
            << "\n[Timing]\nTimingActive=1\nTimingStartTime=10:00:00\n"
               "TimingStopTime=10:00:00\n";
    }
    ~DispatradTest() override {
        if (running > 0) {
            ::kill(running, SIGKILL);
            ::waitpid(running, nullptr, 0);
        }
    }
    pid_t Spawn(const std::vector<std::string>& args, const std::string& program = DISPATRAD_PATH) {
        std::vector<std::string> words{program, "--home", prog.string()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        return pid;
    }
    int Wait(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Starts the first instance and waits until its HTTP port answers. The port answering is
    // not enough: a test running at once may have taken it a moment after it was drawn, and
    // then another program answers; the instance's own log says which, and the port is drawn
    // again.
    void StartFirst(const std::vector<std::string>& args, const std::string& program = DISPATRAD_PATH) {
        const fs::path log = prog / "Log" / fs::path(home.log->TodayFile()).filename();
        const auto count = [&](const std::string& text) {
            const std::string all = ReadAll(log);
            size_t n = 0;
            for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
            return n;
        };
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::string mine = "listening on 0.0.0.0:" + std::to_string(httpPort) + ",";
            const std::string taken = "HTTP command port " + std::to_string(httpPort) + " is tried again";
            const size_t listened = count(mine), refused = count(taken);
            running = Spawn(args, program);
            ASSERT_TRUE(WaitFor([&] { return count(mine) > listened || count(taken) > refused; },
                                std::chrono::seconds(20)));
            if (count(mine) > listened) {
                ASSERT_TRUE(WaitFor([&] { return Get("/CheckProcessing?Processing=-").has_value(); },
                                    std::chrono::seconds(20)));
                return;
            }
            ::kill(running, SIGKILL);
            ::waitpid(running, nullptr, 0);
            running = 0;
            httpPort = FreePort(SOCK_STREAM);
            kastrel::TIniFile ini((prog / "Dispatra.ini").string());
            ini.WriteInteger("HttpServer", "Port", httpPort);
            ini.Save();
        }
        FAIL() << "no HTTP port of its own in three attempts";
    }
    int StopFirst() {
        ::kill(running, SIGTERM);
        int rc = Wait(running);
        running = 0;
        return rc;
    }
    std::optional<std::string> Get(const std::string& target) {
        httplib::Client c("127.0.0.1", httpPort);
        c.set_connection_timeout(1, 0);
        auto res = c.Get(target);
        if (!res || res->status != 200) return std::nullopt;
        return res->body;
    }
    std::string State(const std::string& id) {
        return Get("/CheckProcessing?Processing=" + id).value_or("<none>");
    }
    // The state once it is `want`, or the last answer after a bounded wait: a forwarded command
    // reaches the running instance's rows a moment after the second start has ended.
    std::string StateOnce(const std::string& id, const std::string& want) {
        std::string got;
        for (int i = 0; i < 500 && (got = State(id)) != want; ++i) ::poll(nullptr, 0, 10);
        return got;
    }

    TTempHome home;
    fs::path prog = home.dir / "prog";
    int httpPort = 0, udpPort = 0;
    pid_t running = 0;
};

} // namespace

TEST_F(DispatradTest, SecondStartHandsItsArgumentOverAndExits) {
    StartFirst({"-OSBOOT"});
    EXPECT_EQ(Wait(Spawn({Task("P1")})), 0);
    EXPECT_EQ(StateOnce("P1", "0"), "0"); // a Waiting row in the first instance
    EXPECT_EQ(Wait(Spawn({})), 0);        // no argument: an empty line and nothing else
    EXPECT_EQ(StopFirst(), 0);

    std::string log = ReadAll(prog / "Log" / fs::path(home.log->TodayFile()).filename());
    EXPECT_NE(log.find("Repeat Startup Begin====>>" + Task("P1")), std::string::npos);
    EXPECT_NE(log.find("Repeat Startup End====<<" + Task("P1")), std::string::npos);
    EXPECT_NE(log.find("Repeat Startup End====<<\r\n"), std::string::npos);
    EXPECT_NE(log.find(" \r\n"), std::string::npos); // the empty forwarded command, logged as it is
    EXPECT_NE(log.find("Application Exit"), std::string::npos);
    EXPECT_NE(ReadAll(prog / "CourseInfo.xml").find("ProcessingID=P1"), std::string::npos);
}

#ifdef DISPATRA_PATH
// The tray program and the daemon are one program: one instance, one Dispatra.ini, one task
// file, whichever of them starts first.
TEST_F(DispatradTest, TrayProgramAndDaemonShareInstanceAndConfiguration) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::pair<std::string, std::string> orders[] = {{DISPATRAD_PATH, DISPATRA_PATH},
                                                          {DISPATRA_PATH, DISPATRAD_PATH}};
    int n = 0;
    for (const auto& [first, second] : orders) {
        std::string id = "S" + std::to_string(n++);
        StartFirst({"-OSBOOT"}, first);
        EXPECT_EQ(Wait(Spawn({Task(id)}, second)), 0) << second;
        EXPECT_EQ(StateOnce(id, "0"), "0") << first; // the first one took the task
        ASSERT_EQ(StopFirst(), 0) << first;
        // Both read the ports from the same file and write it back at exit.
        std::string ini = ReadAll(prog / "Dispatra.ini");
        EXPECT_NE(ini.find("Port=" + std::to_string(httpPort)), std::string::npos) << ini;
        EXPECT_NE(ReadAll(prog / "CourseInfo.xml").find("ProcessingID=" + id), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(prog / "dispatrad.ini"));
    EXPECT_FALSE(fs::exists(prog / "dispatra.ini"));
}
#endif

TEST_F(DispatradTest, SavedTasksComeBeforeTheStartArgumentAndOsbootRunsNothing) {
    StartFirst({Task("A")});
    EXPECT_EQ(State("A"), "0");
    ASSERT_EQ(StopFirst(), 0);

    StartFirst({"-OSBOOT"});
    EXPECT_EQ(State("A"), "0"); // restored
    ASSERT_EQ(StopFirst(), 0);

    StartFirst({Task("B")});
    EXPECT_EQ(State("B"), "0");
    // A UDP datagram adds its task like the same text on the command line.
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(udpPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string c = Task("U");
    ::sendto(s, c.data(), c.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(s);
    EXPECT_TRUE(WaitFor([&] { return State("U") == "0"; }));
    ASSERT_EQ(StopFirst(), 0);

    std::string xml = ReadAll(prog / "CourseInfo.xml");
    size_t a = xml.find("ProcessingID=A"), b = xml.find("ProcessingID=B"), u = xml.find("ProcessingID=U");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(u, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, u);
    EXPECT_EQ(xml.find("ProcessingID=-OSBOOT"), std::string::npos);
}

TEST_F(DispatradTest, NoIniStartsWithDefaultsAndWritesAllKeysAtExit) {
    fs::remove(prog / "Dispatra.ini");
    // Defaults: HTTP 9900 may be taken on this machine, so only the file is judged here.
    // Port 1031 may be taken on this machine too: then the start says it tries again.
    running = Spawn({"-OSBOOT"});
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::string log = ReadAll(prog / "Log" / fs::path(home.log->TodayFile()).filename());
            return log.find("Initialize UDP Port:1031") != std::string::npos ||
                   log.find("UDP command port 1031 is tried again") != std::string::npos;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(StopFirst(), 0);
    std::string ini = ReadAll(prog / "Dispatra.ini");
    for (const char* line : {"WebIP=127.0.0.1", "WebPort=80", "Port=1010", "UDPPort=1031", "Port=9900",
                             "TimingActive=0", "TimingStartTime=00:00:00", "TimingStopTime=00:00:00",
                             "SelfStart=1", "DeletePath=0", "NextExecute=", "LogoTitle=", "DownLoadPath=",
                             "CourseName=Room1", "RoomName=Room1", "MainTeacher=Teacher", "Title=Kastrel"})
        EXPECT_NE(ini.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << ini;
}
