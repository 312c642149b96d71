// Both daemons as an operator meets them on a bad day: a daemon that cannot do its job ends with
// one clear line naming what failed, on what and why; a port it can run without is logged and
// tried again while it goes on serving.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/uFreePort.h"
#include "tests/support/uTempDir.h"

// Each test runs a real daemon as a child process and judges it from outside, by its exit code, by
// what it printed and by the files in its Log folder. The fixture gives each test its own folder
// tree and sets the environment that the child inherits, so ini files, held ports and obstacles
// must be in place before a TDaemon is constructed. THolder takes a port first so that the
// daemon's own attempt to open it fails. WaitFor polls with a bound wherever a test depends on the
// child's progress, and Stop comes before the final reading of the logs.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened yields an empty string, so a caller may poll for a file that does
// not exist yet.
std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Joins the text of everything in home/Log. A missing folder sets ec and ends the loop at once,
// giving "", so this can be polled before the daemon has created the folder. Directory order is
// unspecified: search the result for single lines, not for an order across files.
std::string Logs(const fs::path& home) {
    std::string all;
    std::error_code ec;
    for (fs::directory_iterator it(home / "Log", ec), end; !ec && it != end; it.increment(ec))
        all += ReadAll(it->path());
    return all;
}

// Checks at once and then about every 20 ms. Once done() returns true it is not called again,
// which matters to a check with a side effect, such as the waitpid in TDaemon::Wait that can
// collect a child only once.
bool WaitFor(const std::function<bool()>& done, int boundMs = 20000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts, and a bound of 0 still checks once.
    return done();
}

// A socket of another program holding a loopback port (TCP listening, or UDP bound).
class THolder {
public:
    explicit THolder(int type) {
        FFd = ::socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port number is picked first and bound afterwards, so another process can take it in
        // between; a failed bind then tries a new number, up to 50 times. FPort stays 0 until a
        // bind succeeds, and that also ends the loop.
        for (int attempt = 0; attempt < 50 && FPort == 0; ++attempt) {
            int p = kastrel::testing::FreeLoopbackPort(type, INADDR_ANY);
            a.sin_port = htons(static_cast<uint16_t>(p));
            if (::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) FPort = p;
        }
        // A datagram socket holds its port by the bind alone; listen applies only to stream
        // sockets.
        if (type == SOCK_STREAM) ::listen(FFd, 1);
    }
    ~THolder() { ::close(FFd); }
    int Port() const { return FPort; }

private:
    int FFd = -1;
    int FPort = 0;
};

// True once the TCP handshake completes; no data is sent. Each call uses a new socket, because one
// whose connect failed cannot portably be used again.
bool Accepts(const char* address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

class TDaemon {
public:
    // Starts program with args and sends both its standard output and standard error to the file
    // out. The program's path is put in front of args as argv[0].
    TDaemon(const std::string& program, std::vector<std::string> args, const fs::path& out) : FOut(out) {
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        // These pointers refer to the strings inside args, so args must not change from here until
        // posix_spawn has returned.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // O_TRUNC lets several runs share one file: each run's Output() holds only its own text.
        posix_spawn_file_actions_addopen(&fa, 1, FOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Must follow the open above: descriptor 2 becomes a copy of 1, which by then is the file.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        EXPECT_EQ(posix_spawn(&FPid, program.c_str(), &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    // Ends and reaps a child that is still held, so a test that leaves early through a failed
    // ASSERT leaves no daemon behind. After a successful Wait, FPid is -1 and nothing is done.
    ~TDaemon() {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    // The exit code, or -1 while it still runs after boundMs.
    int Wait(int boundMs = 20000) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child runs and its pid once it has ended, which
        // also reaps it.
        if (!WaitFor([&] { return ::waitpid(FPid, &status, WNOHANG) == FPid; }, boundMs)) return -1;
        // The pid is reaped and the system may give it to another process, so it is forgotten
        // here.
        FPid = -1;
        // Death by a signal is reported as 128 plus its number: an unhandled SIGTERM (15) gives
        // 143. A test that expects 0 from Stop() therefore proves that the daemon caught the
        // signal and ended by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    int Stop() {
        ::kill(FPid, SIGTERM);
        return Wait();
    }
    // waitpid with WNOHANG gives 0 only for a child that has not ended yet.
    bool Running() { return FPid > 0 && ::waitpid(FPid, nullptr, WNOHANG) == 0; }
    std::string Output() const { return ReadAll(FOut); }

private:
    fs::path FOut;
    pid_t FPid = -1;
};

class StartFailures : public ::testing::Test {
public:
    // The variables are set in the test process and reach the daemon through environ at the spawn,
    // so they must be set before any TDaemon exists. They all point below dir, which TearDown
    // removes.
    void SetUp() override {
        dir = kastrel::testing::TempDir(std::string("start-failures-") +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        home = dir / "home";
        fs::create_directories(home);
        fs::create_directories(dir / "machine");
        ::setenv("KASTREL_MACHINE_DIR", (dir / "machine").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir); }
    // extra lands after the [Socket] section, so it must open with its own section header or its
    // keys would belong to [Socket]. The temporary stream closes at the end of the statement, so
    // the file is complete before a daemon starts.
    void ReceptraIni(int up, int http, const std::string& extra = "") {
        std::ofstream(home / "Receptra.ini")
            << "[Upload]\nPort=" << up << "\n[HttpServer]\nPort=" << http << "\n[Socket]\nNumber=2\n"
            << extra;
    }
    void DispatraIni(int http, int udp) {
        // Timing on with equal times: nothing is uploaded.
        std::ofstream(home / "Dispatra.ini") << "[HttpServer]\nPort=" << http << "\n[Upload]\nUDPPort=" << udp
                                             << "\n[Timing]\nTimingActive=1\nTimingStartTime=10:00:00\n"
                                                "TimingStopTime=10:00:00\n";
    }
    fs::path dir, home;
};

int Free() {
    return kastrel::testing::FreeLoopbackPort(SOCK_STREAM, INADDR_ANY);
}

} // namespace

TEST_F(StartFailures, EachDaemonEndsWithOneLineNamingWhatFailedOnWhatAndWhy) {
    struct TCase {
        const char* name;
        const char* program;
        // Prepares the home; returns the extra arguments.
        std::function<std::vector<std::string>(StartFailures&)> setup;
        int exitCode;
        std::function<std::string(StartFailures&)> line; // the line on standard error
    };
    // Static, so that the lambdas below can use it without a capture. It holds its port through
    // all the cases.
    static THolder taken(SOCK_STREAM);
    const TCase cases[] = {
        {"upload port taken", RECEPTRAD_PATH,
         [](StartFailures& t) {
             t.ReceptraIni(taken.Port(), Free());
             return std::vector<std::string>{"--bind", "127.0.0.1"};
         },
         1,
         [](StartFailures&) {
             return "receptrad: cannot open the upload port 127.0.0.1:" + std::to_string(taken.Port()) +
                    ": Address already in use\n";
         }},
        {"bind not an address", RECEPTRAD_PATH,
         [](StartFailures& t) {
             // A bad argument ends with exit code 2; the cases where the system refuses something
             // end with 1.
             t.ReceptraIni(Free(), Free());
             return std::vector<std::string>{"--bind", "999.1.1.1"};
         },
         2, [](StartFailures&) { return std::string("receptrad: --bind 999.1.1.1: not an IPv4 address\n"); }},
        {"configured root missing", RECEPTRAD_PATH,
         [](StartFailures& t) {
             // Neither volume nor courses exists. The loop checks after every case that volume has
             // not appeared.
             t.ReceptraIni(Free(), Free(),
                           "[Storage]\nRoot=" + (t.dir / "volume" / "courses").string() + "\n");
             return std::vector<std::string>{};
         },
         1,
         [](StartFailures& t) {
             return "receptrad: storage root " + (t.dir / "volume" / "courses").string() +
                    ": No such file or directory\n";
         }},
        {"configured root a file", RECEPTRAD_PATH,
         [](StartFailures& t) {
             // This file lies in dir, outside home, so the reset between cases does not remove it.
             std::ofstream(t.dir / "plain") << "x";
             t.ReceptraIni(Free(), Free(), "[Storage]\nRoot=" + (t.dir / "plain").string() + "\n");
             return std::vector<std::string>{};
         },
         1,
         [](StartFailures& t) {
             return "receptrad: storage root " + (t.dir / "plain").string() + ": Not a directory\n";
         }},
        {"home not a folder", RECEPTRAD_PATH,
         [](StartFailures& t) {
             // Puts a plain file where the home folder was. The loop's remove_all deletes a file
             // as well as a folder, so the next case gets a real folder again.
             fs::remove_all(t.home);
             std::ofstream(t.home) << "x";
             return std::vector<std::string>{};
         },
         1,
         [](StartFailures& t) {
             return "receptrad: program folder " + t.home.string() + ": Not a directory\n";
         }},
        {"log folder not a folder", RECEPTRAD_PATH,
         [](StartFailures& t) {
             std::ofstream(t.home / "Log") << "x";
             return std::vector<std::string>{};
         },
         1,
         [](StartFailures& t) {
             return "receptrad: log folder " + (t.home / "Log").string() + ": Not a directory\n";
         }},
        {"ini not a file", RECEPTRAD_PATH,
         [](StartFailures& t) {
             // A folder with the ini's name: it exists, but reading it as a file fails with "Is a
             // directory".
             fs::create_directories(t.home / "Receptra.ini");
             return std::vector<std::string>{};
         },
         1,
         [](StartFailures& t) {
             return "receptrad: configuration " + (t.home / "Receptra.ini").string() + ": Is a directory\n";
         }},
        {"dispatrad home not a folder", DISPATRAD_PATH,
         [](StartFailures& t) {
             fs::remove_all(t.home);
             std::ofstream(t.home) << "x";
             return std::vector<std::string>{"-OSBOOT"};
         },
         1,
         [](StartFailures& t) {
             return "dispatrad: program folder " + t.home.string() + ": Not a directory\n";
         }},
        {"dispatrad task file not a file", DISPATRAD_PATH,
         [](StartFailures& t) {
             // Both ports are free ones, so the task file is the only obstacle prepared here.
             t.DispatraIni(Free(), kastrel::testing::FreeLoopbackPort(SOCK_DGRAM, INADDR_ANY));
             fs::create_directories(t.home / "CourseInfo.xml");
             return std::vector<std::string>{"-OSBOOT"};
         },
         1,
         [](StartFailures& t) {
             return "dispatrad: task file " + (t.home / "CourseInfo.xml").string() + ": Is a directory\n";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty home, so an obstacle left by one case cannot fail the
        // next.
        fs::remove_all(home);
        fs::create_directories(home);
        // Must run before the daemon is started: it writes the ini or places the obstacle that the
        // daemon is to meet.
        std::vector<std::string> args = c.setup(*this);
        std::vector<std::string> all{"--home", home.string()};
        all.insert(all.end(), args.begin(), args.end());
        TDaemon d(c.program, all, dir / "out");
        // Waiting first makes the output complete. The comparison below is exact, so one extra
        // line on either standard output or standard error fails the case.
        EXPECT_EQ(d.Wait(), c.exitCode);
        EXPECT_EQ(d.Output(), c.line(*this));
        // Refused before anything was made: no log of a start, no storage root.
        if (c.exitCode == 2) {
            EXPECT_FALSE(fs::exists(home / "Log"));
        }
        // A configured root is never made: it may be a volume that is not mounted.
        EXPECT_FALSE(fs::exists(dir / "volume"));
    }
}

TEST_F(StartFailures, UnwritableHomeEndsTheDaemonsWithTheSystemsReason) {
    // Root writes into any folder: the daemons then run as nobody, who owns the test's folders.
    std::vector<std::string> asNobody;
    if (::geteuid() == 0) {
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "root without setpriv writes into any folder";
        // The "--" ends setpriv's own options, so the daemon's path and its --home that follow are
        // left to the daemon.
        asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        for (const auto& e : fs::recursive_directory_iterator(dir))
            (void)::chown(e.path().c_str(), 65534, 65534);
        (void)::chown(dir.c_str(), 65534, 65534);
    }
    // Read and execute without write: the folder can be listed and entered, but nothing can be
    // created in it.
    fs::permissions(home, fs::perms::owner_read | fs::perms::owner_exec);
    for (std::string program : {RECEPTRAD_PATH, DISPATRAD_PATH}) {
        SCOPED_TRACE(program);
        std::vector<std::string> args = asNobody;
        args.insert(args.end(), {program, "--home", home.string()});
        TDaemon d(asNobody.empty() ? program : "/usr/bin/setpriv", args, dir / "out");
        // setpriv replaces itself with the daemon, so the exit code is the daemon's own in both
        // ways of starting it.
        EXPECT_EQ(d.Wait(), 1);
        EXPECT_EQ(d.Output(), fs::path(program).filename().string() + ": program folder " + home.string() +
                                  ": Permission denied\n");
    }
    // Write permission is needed again so that TearDown can delete anything inside home.
    fs::permissions(home, fs::perms::owner_all);
}

TEST_F(StartFailures, ReceptradWithATakenHttpPortServesUploadsAndSaysWhichPort) {
    THolder http(SOCK_STREAM);
    int up = Free();
    ReceptraIni(up, http.Port());
    TDaemon d(RECEPTRAD_PATH, {"--home", home.string(), "--bind", "localhost"}, dir / "out");
    // The wait also ends when the daemon exits, so an early death does not use up the whole bound.
    ASSERT_TRUE(WaitFor([&] { return Accepts("127.0.0.1", up) || !d.Running(); })) << d.Output();
    ASSERT_TRUE(WaitFor([&] { return Logs(home).find("is tried again every 30 s") != std::string::npos; }));
    // A host name is resolved, never widened: only the loopback address it names listens.
    EXPECT_FALSE(Accepts("127.0.0.2", up));
    EXPECT_EQ(d.Stop(), 0);
    // Read again after the stop, so that lines written during the shutdown are included.
    const std::string log = Logs(home);
    const std::string port = std::to_string(http.Port());
    EXPECT_NE(log.find("HttpServer端口：" + port + "打开失败"), std::string::npos) << log;
    EXPECT_NE(log.find("cannot listen on 127.0.0.1:" + port + ": Address already in use"), std::string::npos)
        << log;
}

TEST_F(StartFailures, DispatradWithTakenCommandPortsRunsAndSaysSo) {
    THolder http(SOCK_STREAM);
    THolder udp(SOCK_DGRAM);
    DispatraIni(http.Port(), udp.Port());
    TDaemon d(DISPATRAD_PATH, {"--home", home.string(), "-OSBOOT"}, dir / "out");
    const std::string udpPort = std::to_string(udp.Port()), httpPort = std::to_string(http.Port());
    // Waits for the message about the HTTP port or for the daemon's end; the check of Running()
    // that follows tells which of the two happened.
    ASSERT_TRUE(WaitFor([&] {
        return Logs(home).find("HTTP command port " + httpPort + " is tried again") != std::string::npos ||
               !d.Running();
    }));
    EXPECT_TRUE(d.Running()) << d.Output();
    EXPECT_EQ(d.Stop(), 0);
    const std::string log = Logs(home);
    EXPECT_NE(log.find("UDP port " + udpPort + " not bound: Address already in use"), std::string::npos)
        << log;
    EXPECT_NE(log.find("UDP command port " + udpPort + " is tried again every 30 s"), std::string::npos)
        << log;
    // This line must be missing, since the UDP port was never bound.
    EXPECT_EQ(log.find("Initialize UDP Port:"), std::string::npos) << log;
    // The daemon asks for every address while the holder has only 127.0.0.1. A wildcard bind still
    // collides with a bind to one address on the same port, so the loopback holder is enough.
    EXPECT_NE(log.find("cannot listen on 0.0.0.0:" + httpPort + ": Address already in use"),
              std::string::npos)
        << log;
}

#ifdef RECEPTRA_PATH
// Logout and systemctl --user stop send SIGTERM: the tray program ends as "Exit" does, the ini
// written and "Exit" logged, like receptrad.
TEST_F(StartFailures, ReceptraEndsOnSigtermAsExitDoes) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Kept in a variable because it is needed twice: to see that the program is listening, and to
    // find the port again in the ini at the end.
    int up = Free();
    ReceptraIni(up, Free());
    TDaemon d(RECEPTRA_PATH, {"--home", home.string()}, dir / "out");
    ASSERT_TRUE(WaitFor([&] { return Accepts("127.0.0.1", up) || !d.Running(); })) << d.Output();
    EXPECT_EQ(d.Stop(), 0) << d.Output();
    const std::string log = Logs(home);
    EXPECT_NE(log.find("Stop signal: exiting as Exit does"), std::string::npos) << log;
    // The match includes the CRLF, so "Exit" must stand at the end of a log line; the word inside
    // the stop message above does not satisfy it.
    EXPECT_NE(log.find(" Exit\r\n"), std::string::npos) << log;
    // Written back at exit: every key, the ones the file lacked too.
    const std::string ini = ReadAll(home / "Receptra.ini");
    // ReceptraIni does not write this key, so finding it shows that the program itself wrote the
    // file. The port below shows that the values already set were kept.
    EXPECT_NE(ini.find("StallTimeout=120"), std::string::npos) << ini;
    EXPECT_NE(ini.find("Port=" + std::to_string(up)), std::string::npos) << ini;
}
#endif
