// Two Receptras whose storage roots are two mounts of one GlusterFS volume, four recording
// PCs uploading at once, each room routed by the CMS to one of the servers: every course
// arrives once, byte for byte, readable through both mounts, and is registered once.
// Skips itself where GlusterFS cannot run (no root, no /dev/fuse, not installed).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/uConfig.h"
#include "common/uFileUtil.h"
#include "tests/e2e/uReceptraProcess.h"
#include "tests/framelift/uTestVideos.h"
#include "tests/support/uFreePort.h"
#include "tests/support/uTempDir.h"
#include "tests/tools/cms-sim/uCmsSimProcess.h"
#include "transfer/send/uCopyEngine.h"
#include "transfer/uProtocol.h"

extern char** environ;

namespace fs = std::filesystem;
using kastrel::testing::TCmsSimProcess;
using kastrel::testing::WaitForListener;

namespace {

constexpr int ROOMS = 4;
const char* const SERVERS[] = {"127.0.0.11", "127.0.0.12"}; // glusterd is away from 127.0.0.x

bool WaitUntil(const std::function<bool()>& cond, int boundMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // polling a condition, bounded
    }
    return true;
}

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteBytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A port free on every local address: the servers here listen on all of them, and the
// volume's bricks hold ports on its own loopback address that a check on 127.0.0.1 alone
// would not see.
int AnyFreePort(int type = SOCK_STREAM) {
    return kastrel::testing::FreeLoopbackPort(type, INADDR_ANY);
}

// True when process pid holds a listening TCP socket on port. A port that was free a moment
// ago may be taken by another program meanwhile, and then a connect would reach that one.
bool ListensOn(pid_t pid, int port) {
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            const size_t colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos &&
                std::stoi(local.substr(colon + 1), nullptr, 16) == port)
                inodes.push_back("socket:[" + inode + "]");
        }
    }
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        for (const auto& i : inodes)
            if (target == i) return true;
    }
    return false;
}

// What a program printed and logged, for a failure message.
std::string Diagnose(const fs::path& home) {
    std::string text = ReadAll(home / "out.txt");
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(home / "Log", ec)) text += ReadAll(f.path());
    return text;
}

// A child process with its own environment additions; output goes to a file. Stopped with
// SIGTERM, and SIGKILL when it does not end within the bound.
class TChild {
public:
    TChild(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& output) {
        std::vector<std::string> envText(env);
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            bool overridden = false;
            for (const auto& own : env)
                overridden =
                    overridden || entry.compare(0, own.find('=') + 1, own, 0, own.find('=') + 1) == 0;
            if (!overridden) envText.push_back(entry);
        }
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawn(&FPid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    }
    ~TChild() { Stop(); }
    pid_t Pid() const { return FPid; }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;
    // SIGTERM, then Wait.
    int Stop(int boundMs = 15000) {
        if (FPid > 0) ::kill(FPid, SIGTERM);
        return Wait(boundMs);
    }
    // The wait status, or -1 when it was killed after the bound.
    int Wait(int boundMs) {
        if (FPid <= 0) return FStatus;
        int status = 0;
        if (!WaitUntil([&] { return ::waitpid(FPid, &status, WNOHANG) == FPid; }, boundMs)) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, &status, 0);
            status = -1;
        }
        FPid = -1;
        FStatus = status;
        return status;
    }

private:
    pid_t FPid = -1;
    int FStatus = 0;
};

// Runs the gluster set-up script; its exit code, and its output in out.
int RunScript(const std::vector<std::string>& args, const fs::path& outFile, std::string& out) {
    int status = -1;
    {
        TChild script(args, {}, outFile);
        // The script bounds each of its own waits; this bound only guards against a hang.
        status = script.Wait(120000);
    }
    out = ReadAll(outFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ScaleOut : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KASTREL_MACHINE_DIR", (dir / "machine").c_str(), 1);
        // A failed set-up keeps the volume's logs in the build folder.
        ::setenv("KASTREL_GLUSTER_LOG_DIR", KASTREL_GLUSTER_LOG_DIR, 1);
        std::string out;
        int rc = RunScript({KASTREL_GLUSTER_SCRIPT, "up", (dir / "gluster").string()}, dir / "gluster-up.txt",
                           out);
        if (rc == 77) GTEST_SKIP() << out;
        ASSERT_EQ(rc, 0) << out;
        std::istringstream mounts(out);
        mounts >> mnt[0] >> mnt[1];
        ASSERT_TRUE(fs::is_directory(mnt[0]) && fs::is_directory(mnt[1])) << out;
        up = true;
    }
    void TearDown() override {
        clients.clear();
        servers.clear();
        cms.reset();
        if (up) {
            std::string out;
            EXPECT_EQ(RunScript({KASTREL_GLUSTER_SCRIPT, "down", (dir / "gluster").string()},
                                dir / "gluster-down.txt", out),
                      0)
                << out;
        }
        if (!HasFailure()) fs::remove_all(dir);
    }

    // Both servers on one upload port, each on its own address. A port taken meanwhile by
    // another program makes a server fail to listen: then both start again on another.
    void StartServers() {
        for (int attempt = 0; attempt < 3 && !ServersListen(); ++attempt) {
            servers.clear();
            uploadPort = AnyFreePort();
            for (int i = 0; i < 2; ++i) {
                fs::path home = dir / ("server" + std::to_string(i));
                httpPort[i] = AnyFreePort();
                WriteBytes(home / "Receptra.ini",
                           "[Upload]\nPort=" + std::to_string(uploadPort) +
                               "\n[HttpServer]\nPort=" + std::to_string(httpPort[i]) +
                               "\n[Socket]\nNumber=4\n[Storage]\nRoot=" + mnt[i].string() + "\n");
                servers.push_back(std::make_unique<TChild>(
                    std::vector<std::string>{KASTREL_RECEPTRAD_PATH, "--home", home.string(), "--bind",
                                             SERVERS[i]},
                    std::vector<std::string>{"KASTREL_MACHINE_DIR=" + (home / "machine").string()},
                    home / "out.txt"));
            }
            WaitUntil([&] { return ServersListen() || Failed(dir / "server0") || Failed(dir / "server1"); },
                      10000);
        }
        ASSERT_TRUE(ServersListen()) << Diagnose(dir / "server0") << Diagnose(dir / "server1");
    }
    bool ServersListen() const {
        return servers.size() == 2 && ListensOn(servers[0]->Pid(), uploadPort) &&
               ListensOn(servers[1]->Pid(), uploadPort);
    }
    // Both programs log a port they could not open as "...失败".
    static bool Failed(const fs::path& home) { return Diagnose(home).find("失败") != std::string::npos; }
    void StartCms() {
        std::string routes;
        for (int room = 1; room <= ROOMS; ++room)
            routes += (routes.empty() ? "" : ",") + std::to_string(room) + "=" + SERVERS[(room - 1) % 2];
        cms = std::make_unique<TCmsSimProcess>(
            (dir / "cms").string(),
            std::vector<std::string>{"--virpath", "D:\\Store", "--virname", "Web", "--route", routes});
    }
    // One recording PC per room: its own program folder, machine dir and ports; started again
    // on other ports when its HTTP port was taken meanwhile.
    void StartClients() {
        clients.resize(ROOMS + 1);
        for (int room = 1; room <= ROOMS; ++room) {
            fs::path home = dir / ("pc" + std::to_string(room));
            for (int attempt = 0; attempt < 3; ++attempt) {
                clients[room].reset();
                fs::remove_all(home);
                clientHttp[room] = AnyFreePort();
                WriteBytes(home / "Dispatra.ini",
                           "[Upload]\nWebIP=127.0.0.1\nWebPort=" + std::to_string(cms->Port()) +
                               "\nPort=" + std::to_string(uploadPort) +
                               "\nUDPPort=" + std::to_string(AnyFreePort(SOCK_DGRAM)) +
                               "\n[HttpServer]\nPort=" + std::to_string(clientHttp[room]) +
                               // The CMS, and the two storage servers it names.
                               "\n[Security]\nTrustedHosts=127.0.0.1 127.0.0.11 127.0.0.12\n"
                               // The route is read from the debug lines below.
                               "[Debug]\nTrackDebug=1\n");
                clients[room] = std::make_unique<TChild>(
                    std::vector<std::string>{KASTREL_DISPATRAD_PATH, "--home", home.string(), "-OSBOOT"},
                    std::vector<std::string>{"KASTREL_MACHINE_DIR=" + (home / "machine").string(),
                                             "XDG_DATA_HOME=" + (home / "xdg").string()},
                    dir / ("pc" + std::to_string(room) + ".out"));
                if (WaitUntil(
                        [&] { return ListensOn(clients[room]->Pid(), clientHttp[room]) || Failed(home); },
                        15000) &&
                    !Failed(home))
                    break;
            }
            ASSERT_TRUE(ListensOn(clients[room]->Pid(), clientHttp[room])) << Diagnose(home);
        }
    }
    // A course of 60 small files in nested folders and one of 1 MiB.
    fs::path MakeCourse(int room) {
        fs::path src = dir / ("rec" + std::to_string(room)) / "course";
        for (int i = 0; i < 60; ++i)
            WriteBytes(src / ("part" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".txt"),
                       "room " + std::to_string(room) + " file " + std::to_string(i) + "\n");
        std::string big(1 << 20, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + room) & 0xFF);
        WriteBytes(src / "media" / "video.bin", big);
        return src;
    }
    // The single CW folder the room's course landed in, as seen through one mount.
    fs::path Delivered(const fs::path& mount, int room) {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& pc : fs::directory_iterator(mount / "D" / "Store", ec)) {
            fs::path roomDir = pc.path() / std::to_string(room);
            if (!fs::is_directory(roomDir)) continue;
            for (const auto& cw : fs::directory_iterator(roomDir)) found.push_back(cw.path());
        }
        EXPECT_EQ(found.size(), 1u) << "room " << room << " through " << mount;
        return found.empty() ? fs::path() : found[0];
    }
    static void ExpectSameTree(const fs::path& from, const fs::path& to) {
        size_t files = 0, delivered = 0;
        for (const auto& e : fs::recursive_directory_iterator(from)) {
            if (!e.is_regular_file()) continue;
            ++files;
            fs::path there = to / fs::relative(e.path(), from);
            ASSERT_EQ(ReadAll(there), ReadAll(e.path())) << there;
        }
        for (const auto& e : fs::recursive_directory_iterator(to))
            if (e.is_regular_file()) ++delivered;
        EXPECT_EQ(delivered, files) << to;
    }

    fs::path dir = kastrel::testing::TempDir(std::string("scaleout-") +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path mnt[2];
    bool up = false;
    int uploadPort = 0;
    int httpPort[2] = {};
    int clientHttp[ROOMS + 1] = {};
    std::unique_ptr<TCmsSimProcess> cms;
    std::vector<std::unique_ptr<TChild>> servers, clients;
};

} // namespace

TEST_F(ScaleOut, FourRoomsOnTwoServersShareOneVolume) {
    ASSERT_NO_FATAL_FAILURE(StartServers());
    ASSERT_NO_FATAL_FAILURE(StartCms());
    ASSERT_NO_FATAL_FAILURE(StartClients());
    fs::path src[ROOMS + 1];
    for (int room = 1; room <= ROOMS; ++room) src[room] = MakeCourse(room);

    for (int room = 1; room <= ROOMS; ++room) {
        std::string r = std::to_string(room);
        std::string query = "RoomName=Room" + r + "&IP=127.0.0.1&Port=" + std::to_string(cms->Port()) +
                            "&Path=" + src[room].string() +
                            "&ArrangeDate=2026-12-18&StartTime=08:00:00&StopTime=09:00:00&RoomID=" + r +
                            "&ScheduleID=" + r + "&CourseName=Course" + r;
        kastrel::HttpGet("http://127.0.0.1:" + std::to_string(clientHttp[room]) + "/AddCourse?" + query,
                         kastrel::THttpTimeouts{2000, 5000});
    }
    ASSERT_TRUE(WaitUntil([&] { return cms->RequestsFor("WriteDatabase.aspx").size() >= ROOMS; }, 90000))
        << cms->RequestsFor("WriteDatabase.aspx").size() << " of " << ROOMS << " registered";

    auto registrations = cms->RequestsFor("WriteDatabase.aspx");
    EXPECT_EQ(registrations.size(), static_cast<size_t>(ROOMS));
    for (int room = 1; room <= ROOMS; ++room) {
        SCOPED_TRACE("room " + std::to_string(room));
        size_t count = 0;
        for (const auto& q : registrations)
            if (q.query.find("&RoomID=" + std::to_string(room) + "&") != std::string::npos) ++count;
        EXPECT_EQ(count, 1u);
        // Sent to the server the CMS routed the room to.
        EXPECT_NE(ReadAll(dir / ("pc" + std::to_string(room) + ".out"))
                      .find(std::string("2:") + SERVERS[(room - 1) % 2]),
                  std::string::npos);
        for (const fs::path& m : mnt) ExpectSameTree(src[room], Delivered(m, room));
    }

    // A video packaged through the first Receptra is there, whole, for the second.
    const fs::path course[2] = {Delivered(mnt[0], 1), Delivered(mnt[1], 1)};
    ASSERT_FALSE(course[0].empty());
    fs::copy_file(framelift::test::Video(framelift::test::EVideo::Five), course[0] / "lecture.mp4");
    WriteBytes(dir / "server0" / "Concent" / "play.htm", "<html><video src=\"Video1.mp4\"></video></html>\n");
    const fs::path describe = mnt[0] / "describe.xml";
    WriteBytes(describe, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MSG><FilePath>" +
                             (course[0] / "lecture.mp4").string() +
                             "</FilePath><Title>Lecture</Title><Author>Room 1</Author></MSG>\n");
    const std::string self = std::string("http://") + SERVERS[0] + ":" + std::to_string(httpPort[0]);
    const std::string answer = kastrel::HttpGet(
        self + "/DisposeMp4?FilePath=" + kastrel::UrlEncodeUtf8(self + "/Describe?Path=" + describe.string()),
        kastrel::THttpTimeouts{5000, 60000});
    EXPECT_FALSE(answer.empty());
    EXPECT_EQ(answer.find_first_not_of("0123456789"), std::string::npos) << answer; // the duration in ms
    for (const char* name : {"Video1.mp4", "Index.xml", "000.jpg", "play.htm"})
        EXPECT_GT(fs::file_size(course[1] / name), 0u) << name << " through the second mount";
    EXPECT_EQ(ReadAll(course[1] / "Video1.mp4"),
              ReadAll(framelift::test::Video(framelift::test::EVideo::Five)));

    // Room 1's course was made through the first Receptra by its PC: another sender cannot
    // rewrite it through the second (the record travels with the folder on the volume).
    const fs::path video = course[1] / "media" / "video.bin";
    const std::string before = ReadAll(video);
    std::string wire = "D:";
    for (const auto& part : fs::relative(video, mnt[1] / "D")) wire += "\\" + part.string();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.7", &from.sin_addr);
    ::inet_pton(AF_INET, SERVERS[1], &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(uploadPort));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string start = kastrel::wire::EncodeStartWrite(wire, 0, true);
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    std::string got;
    char buf[2048];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_NE(got.find(" belongs to "), std::string::npos) << got;
    EXPECT_EQ(ReadAll(video), before);
}

// The copy route onto a GlusterFS folder: the file system refuses RENAME_NOREPLACE.
TEST_F(ScaleOut, LocalCopyOntoTheVolumeNeverReplaces) {
    fs::path src = MakeCourse(1);
    fs::path target = mnt[0] / "copied";
    WriteBytes(target / "part1" / "f1.txt", "kept");
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> codes;
    {
        kastrel::client::TCopyFileThread copier([&](int code) {
            std::lock_guard<std::mutex> lk(m);
            codes.push_back(code);
            cv.notify_all();
        });
        copier.SetJob(src.string(), target.string(), true, kastrel::client::COPY_MODE_FOLDER);
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return !codes.empty(); }));
    }
    EXPECT_EQ(codes[0], kastrel::NOTIFY_DONE);
    EXPECT_EQ(ReadAll(mnt[1] / "copied" / "part1" / "f1.txt"), "kept");
    EXPECT_EQ(ReadAll(mnt[1] / "copied" / "media" / "video.bin"), ReadAll(src / "media" / "video.bin"));
    EXPECT_EQ(ReadAll(mnt[1] / "copied" / "part0" / "f0.txt"), "room 1 file 0\n");
}
