// receptrad as a program: ports from its ini, the ini written at exit, single instance,
// orderly exit on SIGTERM and SIGINT, a refused upload port, and a file stored in its root.
#include "tests/transfer/recv/uRecvTestKit.h"

#include "common/uIniFile.h"
#include "server/app/uReceptraController.h"
#include "tests/framelift/uHostileMedia.h"
#include "tests/support/uFreePort.h"
#include "tests/transcode/uTransCodeVideos.h"

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <httplib.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>

extern char** environ;

using namespace kastrel;
using namespace kastrel::testkit;

namespace {

// Picked at run time, so that tests on the same machine need not share fixed port numbers.
int FreePort() {
    return kastrel::testing::FreeLoopbackPort();
}

// Tries to bind the port on the wildcard address. Every bind failure counts as taken, so port
// 1010, being below 1024, also reads as taken where the user may not bind privileged ports.
bool PortTaken(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    return taken;
}

bool Accepts(int port) {
    TPeer p(port);
    return p.Connected();
}

// Runs the real program as a child process on the given home folder, with its output caught in
// files. The destructor kills and reaps a child that Wait has not reaped, so a test that leaves
// early through ASSERT or SKIP leaves no process behind.
class TReceptrad {
public:
    TReceptrad(const fs::path& home, const std::string& tag)
        : FOut(home / (tag + ".out")), FErr(home / (tag + ".err")) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's stdout and stderr go to files named after the tag. Two instances on one home
        // need different tags, since opening truncates the file.
        posix_spawn_file_actions_addopen(&fa, 1, FOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, FErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string h = home.string();
        // posix_spawn wants pointers to non-const char but does not change the strings. h must
        // live until the call returns.
        const char* argv[] = {RECEPTRAD_PATH, "--home", h.c_str(), nullptr};
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(posix_spawn(&FPid, RECEPTRAD_PATH, &fa, nullptr, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~TReceptrad() {
        // The test matters: kill with pid -1 would signal every process this user may signal.
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    // The exit code, or -1 when it has not ended within boundMs.
    int Wait(int boundMs = 10000) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has
        // ended, so the lambda can be polled.
        bool done = WaitFor([&] { return ::waitpid(FPid, &status, WNOHANG) == FPid; }, boundMs);
        if (!done) return -1;
        // The child is reaped and its pid may be given to another process, so forget it before the
        // destructor could signal it.
        FPid = -1;
        // Death by a signal is reported as the shell does: an unhandled SIGTERM (15) gives 143, so
        // it cannot pass for an orderly exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t Pid() const { return FPid; }
    // Sends the signal and waits for the end, so files written at exit can be read once this
    // returns. Use it only while the child has not been reaped, because FPid is -1 afterwards.
    int Signal(int sig) {
        ::kill(FPid, sig);
        return Wait();
    }
    // Reads the file anew at each call, so it also shows the output so far of a child that is
    // still running.
    std::string Out() const { return ReadAll(FOut); }
    std::string Err() const { return ReadAll(FErr); }

private:
    fs::path FOut, FErr;
    pid_t FPid = -1;
};

class Receptrad : public RecvFixture {
protected:
    void SetUp() override {
        RecvFixture::SetUp();
        home = dir / "home";
        fs::create_directories(home);
    }
    // Must run before the program starts. The socket number of 2 differs from the 10 that the
    // program writes when it has no ini.
    void WriteIni(int uploadPort, int httpPort) {
        TIniFile ini((home / "Receptra.ini").string());
        ini.WriteInteger("Upload", "Port", uploadPort);
        ini.WriteInteger("HttpServer", "Port", httpPort);
        ini.WriteInteger("Socket", "Number", 2);
        ini.Save();
    }
    fs::path home;
};

} // namespace

TEST_F(Receptrad, WithoutIniListensOnTheDefaultPortsAndWritesTheIniAtExit) {
    // Without an ini the ports are fixed, so the test can only run where both are free.
    if (PortTaken(1010) || PortTaken(9700)) GTEST_SKIP() << "port 1010 or 9700 is in use on this machine";
    TReceptrad r(home, "run");
    // Starting takes time, so the ports are polled. If they never open, the program's stderr
    // becomes the failure message.
    ASSERT_TRUE(WaitFor([] { return Accepts(1010) && Accepts(9700); }, 10000)) << r.Err();
    httplib::Client cli("127.0.0.1", 9700);
    auto res = cli.Get("/Anything?a=1");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "The requested URL /Anything RetInfo.");
    EXPECT_EQ(r.Signal(SIGTERM), 0) << r.Err();
    // Read only after the exit, when the ini has been written. The fallbacks -1 and "?" differ
    // from all the expected values, so a missing key fails instead of passing as 0 or empty.
    TIniFile ini((home / "Receptra.ini").string());
    EXPECT_EQ(ini.ReadInteger("Upload", "Port", -1), 1010);
    EXPECT_EQ(ini.ReadInteger("Upload", "Kbps", -1), 0);
    EXPECT_EQ(ini.ReadInteger("Upload", "LimitKbps", -1), 0);
    EXPECT_EQ(ini.ReadString("LogoTitle", "LogoTitle", "?"), "");
    EXPECT_EQ(ini.ReadInteger("Socket", "Number", -1), 10);
    EXPECT_EQ(ini.ReadInteger("HttpServer", "Port", -1), 9700);
    EXPECT_EQ(ini.ReadInteger("Debug", "Debug", -1), 1);
    EXPECT_EQ(ini.ReadInteger("Upload", "StallTimeout", -1), 120);
    EXPECT_EQ(ini.ReadString("Storage", "Root", "?"), "");
    EXPECT_FALSE(Accepts(1010));
}

TEST_F(Receptrad, SecondStartSaysRunningAndLeavesTheFirst) {
    int up = FreePort(), http = FreePort();
    WriteIni(up, http);
    TReceptrad first(home, "first");
    ASSERT_TRUE(WaitFor([&] { return Accepts(up) && Accepts(http); }, 10000)) << first.Err();
    // Same home as the first, which is still running, so this start has to give up by itself.
    TReceptrad second(home, "second");
    EXPECT_NE(second.Wait(), 0);
    EXPECT_EQ(second.Out(), "Kastrel Receptra Running\n");
    // The first instance must still serve after the second has gone.
    EXPECT_TRUE(Accepts(up));
    EXPECT_EQ(first.Signal(SIGINT), 0) << first.Err();
}

TEST_F(Receptrad, StoresAnUploadUnderItsStorageRootAndLogs) {
    int up = FreePort(), http = FreePort();
    WriteIni(up, http);
    TReceptrad r(home, "store");
    ASSERT_TRUE(WaitFor([&] { return Accepts(up); }, 10000)) << r.Err();
    {
        TPeer peer(up);
        // The drive letter becomes a folder below the storage root: D:\CW2026\lecture.mp4 is
        // stored as Storage/D/CW2026/lecture.mp4.
        peer.SendFile("D:\\CW2026\\lecture.mp4", "video bytes");
        // Waiting for the five reply bytes also sets the order: the stored file is compared only
        // after the server has answered.
        EXPECT_EQ(peer.Reply(5), Bytes({2, 5, 0, 0, 0}));
    }
    EXPECT_EQ(ReadAll(home / "Storage" / "D" / "CW2026" / "lecture.mp4"), "video bytes");
    EXPECT_EQ(r.Signal(SIGTERM), 0) << r.Err();
    // The server log (date.log) and the program log (Receptra_date.log) are both there.
    bool serverLog = false, programLogged = false;
    // The logs are read after the program has ended, so nothing is still being written to them.
    for (const auto& e : fs::directory_iterator(home / "Log")) {
        std::string name = e.path().filename().string();
        std::string text = ReadAll(e.path());
        // rfind with position 0 tests for a prefix: only a name that begins with "Receptra_" is
        // the program log.
        if (name.rfind("Receptra_", 0) == 0)
            programLogged = text.find("TAcptThread.Create End") != std::string::npos;
        else
            serverLog = text.find("接收包头失败") != std::string::npos;
    }
    EXPECT_TRUE(serverLog);
    EXPECT_TRUE(programLogged);
}

TEST_F(Receptrad, LogsWriteInTheConfiguredCodePage) {
    int up = FreePort(), http = FreePort();
    WriteIni(up, http);
    {
        // Opens the ini that WriteIni saved and adds one key, so the ports stay as they were.
        TIniFile ini((home / "Receptra.ini").string());
        ini.WriteInteger("System", "CodePage", 936);
        ini.Save();
    }
    TReceptrad r(home, "gbk");
    ASSERT_TRUE(WaitFor([&] { return Accepts(up); }, 10000)) << r.Err();
    {
        TPeer peer(up);
        peer.SendFile("D:\\CW2026\\a.bin", "x");
        EXPECT_EQ(peer.Reply(5), Bytes({2, 5, 0, 0, 0}));
    }
    EXPECT_EQ(r.Signal(SIGTERM), 0) << r.Err();
    // Two bytes for each of the six characters, 12 in all, where UTF-8 takes 18. The two forms can
    // therefore be told apart in the raw log bytes.
    const std::string gbk = "\xBD\xD3\xCA\xD5\xB0\xFC\xCD\xB7\xCA\xA7\xB0\xDC"; // 接收包头失败
    std::string all;
    for (const auto& e : fs::directory_iterator(home / "Log")) all += ReadAll(e.path());
    EXPECT_NE(all.find(gbk), std::string::npos);
    // The UTF-8 form may not appear in any log file, so writing both encodings would fail too.
    EXPECT_EQ(all.find("接收包头失败"), std::string::npos);
}

TEST_F(Receptrad, RefusedUploadPortIsReportedAndLeavesHttpOff) {
    int http = FreePort();
    // Another program holds the upload port.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address means all interfaces and port 0, so the kernel picks a free port, which
    // getsockname then reads back. Listening on it keeps it occupied until the end of the test.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    int up = ntohs(a.sin_port);
    WriteIni(up, http);
    TReceptrad r(home, "taken");
    // The message says that binding the TCP port failed, with error code -1.
    std::string text = "绑定TCP端口 " + std::to_string(up) + " 失败，错误代码：-1";
    EXPECT_TRUE(WaitFor([&] { return r.Err().find(text) != std::string::npos; }, 10000)) << r.Err();
    // Checked after the message has appeared, when the upload port has already been refused: HTTP
    // must not be serving without it.
    EXPECT_FALSE(Accepts(http));
    // The refusal does not end the program. It keeps running until the signal and still exits with
    // 0.
    EXPECT_EQ(r.Signal(SIGTERM), 0);
    ::close(holder);
}

TEST_F(Receptrad, ControllerRestartsOnThePortDialogsPortAndSavesIt) {
    int up = FreePort(), http = FreePort(), other = FreePort();
    WriteIni(up, http);
    {
        TIniFile ini((home / "Receptra.ini").string());
        ini.WriteString("LogoTitle", "LogoTitle", "Room 5 server");
        ini.Save();
    }
    std::vector<std::string> notices;
    // Here the controller runs inside the test process, without a child. It reports through the
    // callback, and the empty list at the end shows that no notice was raised on the way.
    server::TReceptraController c(
        home.string(), [&](const std::string& t) { notices.push_back(t); }, "127.0.0.1");
    c.FormCreate();
    EXPECT_EQ(c.Hint(), "Room 5 server");
    ASSERT_TRUE(c.Listening());
    ASSERT_NE(c.Http(), nullptr);
    // Without an argument the engine comes back on the port it had, so a client can connect to it
    // again.
    c.RestartEngine(); // "Cancel": the old port again
    EXPECT_TRUE(Accepts(up));
    c.RestartEngine(other); // "OK" with a new port
    EXPECT_TRUE(Accepts(other));
    // Moving to the new port must also close the old one.
    EXPECT_FALSE(Accepts(up));
    TPeer peer(other);
    peer.SendFile("C:\\via\\dialog.txt", "d");
    EXPECT_EQ(peer.Reply(5), Bytes({2, 5, 0, 0, 0}));
    EXPECT_EQ(ReadAll(home / "Storage" / "C" / "via" / "dialog.txt"), "d");
    c.FormDestroy();
    EXPECT_TRUE(notices.empty());
    // The port chosen at run time has replaced the one WriteIni stored, so the next start would
    // use it.
    EXPECT_EQ(TIniFile((home / "Receptra.ini").string()).ReadInteger("Upload", "Port", -1), other);
}

TEST_F(Receptrad, CommandsAnswerTheCmsListOnly) {
    int up = FreePort(), http = FreePort();
    WriteIni(up, http);
    {
        // The scope ends the first process before the second starts on the same home, where only
        // one instance may run.
        TReceptrad r(home, "commands");
        ASSERT_TRUE(WaitFor([&] { return Accepts(up) && Accepts(http); }, 10000)) << r.Err();
        {
            TPeer peer(up);
            peer.SendFile("D:\\CW1\\a.txt", "course file");
            EXPECT_EQ(peer.Reply(5), Bytes({2, 5, 0, 0, 0}));
        }
        httplib::Client cli("127.0.0.1", http);
        // %5C is an encoded backslash, so the command receives D:\CW1\a.txt, the path under which
        // the file was uploaded.
        auto check = cli.Get("/CheckFile?FilePath=D:%5CCW1%5Ca.txt");
        ASSERT_TRUE(check);
        EXPECT_EQ(check->body, "0");
        // The document name is no known command. The Path parameter alone makes the server answer
        // with the stored file.
        auto file = cli.Get("/Whatever?Path=D:%5CCW1%5Ca.txt");
        ASSERT_TRUE(file);
        EXPECT_EQ(file->body, "course file");
        EXPECT_EQ(file->get_header_value("Content-Type"), "text/plain");
        // The path ends in one separator, and the whole folder goes, with the file in it.
        auto del = cli.Get("/DeleteCourseware?Path=D:%5CCW1%5C");
        ASSERT_TRUE(del);
        EXPECT_EQ(del->body, "0");
        EXPECT_FALSE(fs::exists(home / "Storage" / "D" / "CW1"));
        EXPECT_EQ(r.Signal(SIGTERM), 0) << r.Err();
    }
    // The ini had no such key before the run. The program wrote its default at exit, which admits
    // only the local machine over IPv4 and IPv6.
    EXPECT_EQ(TIniFile((home / "Receptra.ini").string()).ReadString("Security", "HttpAllowFrom", "?"),
              "127.0.0.0/8,::1");
    std::string log;
    for (const auto& e : fs::directory_iterator(home / "Log")) log += ReadAll(e.path());
    EXPECT_NE(log.find("Framelift: "), std::string::npos) << log;

    // With the CMS's address alone in the list, this machine may no longer command.
    {
        TIniFile ini((home / "Receptra.ini").string());
        ini.WriteString("Security", "HttpAllowFrom", "10.0.0.1");
        ini.Save();
    }
    TReceptrad r(home, "refused");
    ASSERT_TRUE(WaitFor([&] { return Accepts(http); }, 10000)) << r.Err();
    httplib::Client cli("127.0.0.1", http);
    auto res = cli.Get("/CheckFile?FilePath=x");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(r.Signal(SIGTERM), 0) << r.Err();
    // The folder still holds the first run's log text, so the search below is for a line that only
    // the refused request can produce.
    log.clear();
    for (const auto& e : fs::directory_iterator(home / "Log")) log += ReadAll(e.path());
    EXPECT_NE(log.find("HTTP request /CheckFile from 127.0.0.1 refused: not in HttpAllowFrom (10.0.0.1)"),
              std::string::npos);
}

TEST_F(Receptrad, PublishesTheConfiguredFoldersReadOnly) {
    int up = FreePort(), http = FreePort(), pub = FreePort();
    WriteIni(up, http);
    {
        TIniFile ini((home / "Receptra.ini").string());
        ini.WriteInteger("Publish", "Port", pub);
        // Maps the URL folder Courseware to D:\Store, so /Courseware/CW1/images/b.png is answered
        // from the file uploaded as D:\Store\CW1\images\b.png.
        ini.WriteString("Publish", "Folders", "Courseware=D:\\Store");
        ini.Save();
    }
    TReceptrad r(home, "publish");
    ASSERT_TRUE(WaitFor([&] { return Accepts(up) && Accepts(pub); }, 10000)) << r.Err();
    {
        TPeer peer(up);
        peer.SendFile("D:\\Store\\CW1\\images\\b.png", "png bytes");
        EXPECT_EQ(peer.Reply(5), Bytes({2, 5, 0, 0, 0}));
    }
    httplib::Client cli("127.0.0.1", pub);
    auto res = cli.Get("/Courseware/CW1/images/b.png");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "png bytes");
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(cli.Get("/Courseware/CW1/none.png")->status, 404);
    EXPECT_EQ(r.Signal(SIGTERM), 0) << r.Err();
}

namespace {

// The pids of the running processes whose parent is parent.
std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    // If /proc cannot be opened, the condition is null at once and the result is empty.
    while (dirent* e = proc ? ::readdir(proc) : nullptr) {
        // atol gives 0 for names that are not numbers, such as "self", and those are skipped.
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The process name stands in parentheses and may itself hold spaces or ")", so fields are
        // counted from the last one. A process that ended meanwhile gives empty text and is
        // skipped.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        // Skips ") ". From "123 (a) b) S 77" this leaves "S 77": state S, parent 77.
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z') pids.push_back(pid);
    }
    if (proc) ::closedir(proc);
    return pids;
}

// A zombie counts as dead: it has ended and only waits to be reaped by its parent.
bool Alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && text[close + 2] != 'Z';
}

} // namespace

// A conversion running in its helper and a hostile upload refused beside it: SIGTERM still
// ends receptrad in its usual time, and no helper or partial output outlives it.
TEST_F(Receptrad, SigtermEndsItWithAConversionRunningAndLeavesNoHelper) {
    const fs::path in = home / "Storage" / "D" / "In";
    fs::create_directories(in);
    transcode::test::MakeClip(in / "lecture.mp4", transcode::test::TClip{20});
    const fs::path outside = framelift::test::MakeOutsideSegment(dir / "outside");
    framelift::test::WriteHostile(framelift::test::EHostile::HlsLive, in / "v.mp4", outside);
    // The page below captures this by reference, so changing it between two requests changes which
    // source the next job names.
    std::string source = "lecture.mp4";
    httplib::Server page;
    page.Get("/job", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content("<Items><Item FilePath=\"D:\\In\\" + source +
                            "\" ToFilePath=\"D:\\In\\out.mp4\"/></Items>",
                        "text/xml");
    });
    const int pagePort = page.bind_to_any_port("127.0.0.1");
    std::thread pageThread([&] { page.listen_after_bind(); });
    ASSERT_TRUE(WaitFor([&] { return page.is_running(); }));

    int up = FreePort(), http = FreePort();
    WriteIni(up, http);
    {
        TIniFile ini((home / "Receptra.ini").string());
        // The slow encoder preset keeps the conversion running long enough for the signal to
        // arrive in the middle of it.
        ini.WriteString("TransCode", "Preset", "veryslow");
        ini.Save();
    }
    TReceptrad r(home, "sigterm");
    ASSERT_TRUE(WaitFor([&] { return Accepts(http); }, 10000)) << r.Err();
    httplib::Client cli("127.0.0.1", http);
    // URLPath starts with the port alone, without a host: the description is fetched from the
    // address that sent the command.
    const std::string convert = "/ConvetMp4?URLPath=" + std::to_string(pagePort) + "/job&OnlyID=";
    auto started = cli.Get((convert + "Long").c_str());
    ASSERT_TRUE(started);
    EXPECT_EQ(started->body, "0");
    source = "v.mp4";
    auto refused = cli.Get((convert + "Live").c_str());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->body, "3");
    std::vector<pid_t> helpers;
    // Waits until a helper exists and partial output has been written, so that the signal really
    // interrupts a conversion. The helper pids must be noted now: once receptrad has ended, they
    // are no longer its children and could not be found by parent.
    ASSERT_TRUE(WaitFor(
        [&] { return !(helpers = ChildrenOf(r.Pid())).empty() && fs::exists(in / "out.mp4.part"); }, 20000));
    EXPECT_EQ(r.Signal(SIGTERM), 0) << r.Err();
    for (pid_t h : helpers) EXPECT_TRUE(WaitFor([&] { return !Alive(h); }, 5000)) << h;
    // Neither the partial file nor a finished one may remain, so a cut-off conversion cannot be
    // taken for a complete video.
    EXPECT_FALSE(fs::exists(in / "out.mp4.part"));
    EXPECT_FALSE(fs::exists(in / "out.mp4"));
    // stop makes listen_after_bind return, without which the join would not end.
    page.stop();
    pageThread.join();
}
