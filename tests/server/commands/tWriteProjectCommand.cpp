// "/WriteProject": HEAD, then 1 MiB ranges with inclusive ends into a temporary file that
// takes the target's name only when every byte arrived.
#include "tests/server/uCommandTestKit.h"

#include "common/uHttpClient.h"
#include "server/commands/uCourseCommands.h"
#include "server/commands/uWriteProjectCommand.h"
#include "tests/support/uRawHttpServer.h"

#include <future>

using namespace kastrel;
using namespace kastrel::testkit;

namespace {

// Drives WriteProject against small local web servers and compares both its answer string and the
// files left in the storage folder. The ProjectWriter fixture holds one fake server and a Write
// helper; tests that need fresh request records make their own server. The cases go from splitting
// into ranges, through broken and refused downloads, to limits on time and size, for which
// TTrickle sends a body too slowly to finish. The last case runs the fetch through a command
// service with few workers, and there the order of requests matters.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    // 131 is odd, so 256 successive bytes inside a block are all different, and i / 4096 shifts
    // the sequence by one for each 4 KiB block: byte 0 is 0, byte 4096 is 1.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return s;
}

class ProjectWriter : public RecvFixture {
protected:
    // Only the HTTP options differ from the default limits here. Tests that need another time,
    // size or concurrency limit fill in their own TWriteProjectLimits.
    std::string Write(const std::string& url, const std::string& savePath) {
        server::TWriteProjectLimits limits;
        limits.http = THttpClientOptions{2000, 5000};
        return server::WriteProject(storage.get(), url, savePath, limits);
    }
    // Every file in the target's folder, so a stray temporary shows.
    std::vector<std::string> Folder(const fs::path& p) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(p)) names.push_back(e.path().filename().string());
        // directory_iterator gives entries in no fixed order, so they are sorted before a test
        // compares them with a list.
        std::sort(names.begin(), names.end());
        return names;
    }
    TFakeWeb web;
};

} // namespace

// A full 1 MiB piece is asked for with its end, a shorter remainder with an open one. So 1048577
// bytes give 0-1048575 and then 1048576- for the single byte left, while exactly 1048576 bytes
// give one closed range and no empty second request.
TEST_F(ProjectWriter, RangesOfOneMebibyteWithInclusiveEnds) {
    struct {
        size_t size;
        std::vector<std::string> ranges;
    } cases[] = {
        {1048576, {"0-1048575"}},
        {1048577, {"0-1048575", "1048576-"}},
        {3 * 1048576 + 10, {"0-1048575", "1048576-2097151", "2097152-3145727", "3145728-"}},
        {5, {"0-"}},
    };
    int i = 0;
    for (const auto& c : cases) {
        TFakeWeb one;
        std::string body = Pattern(c.size);
        one.Put("/p.ms", body);
        std::string save = "D:\\Projects\\" + std::to_string(i++) + "\\Project.ms\\"; // trailing "\" dropped
        ASSERT_EQ(Write(one.Url("/p.ms"), save), "0") << c.size;
        EXPECT_EQ(one.Ranges(), c.ranges) << c.size;
        // i was already raised when the save path was built, so i - 1 names this case's folder.
        // Drive D: is the folder D under the storage root.
        EXPECT_EQ(ReadAll(Stored("D/Projects/" + std::to_string(i - 1) + "/Project.ms")), body) << c.size;
    }
}

// By ranges this size would take three GETs. One GET and a complete body show that the first
// answer was taken as the whole file.
TEST_F(ProjectWriter, ServerIgnoringRangeEndsAfterOneGet) {
    std::string body = Pattern(2 * 1048576 + 7);
    web.Put("/big", body);
    web.SetMode(TFakeWeb::EMode::IgnoreRange);
    ASSERT_EQ(Write(web.Url("/big"), "D:\\P\\big.bin"), "0");
    EXPECT_EQ(web.Gets(), 1);
    EXPECT_EQ(ReadAll(Stored("D/P/big.bin")), body);
}

TEST_F(ProjectWriter, CutDownloadKeepsTheEarlierFileAndAnswersMinusOne) {
    // Broken off, refused, or more bytes than the size said.
    for (auto mode : {TFakeWeb::EMode::CutSecond, TFakeWeb::EMode::FailSecond, TFakeWeb::EMode::ShortHead}) {
        TFakeWeb one;
        // 100 bytes beyond 1 MiB make a second range necessary, so a download can fail after a
        // whole first piece has arrived.
        one.Put("/p", Pattern(1048576 + 100));
        one.SetMode(mode);
        fs::create_directories(Stored("D/P"));
        { std::ofstream(Stored("D/P/Project.ms")) << "earlier"; }
        EXPECT_EQ(Write(one.Url("/p"), "D:\\P\\Project.ms"), "-1");
        EXPECT_EQ(ReadAll(Stored("D/P/Project.ms")), "earlier");
        EXPECT_EQ(Folder(Stored("D/P")), std::vector<std::string>{"Project.ms"}); // no temporary left
    }
}

// The refusals share one server, so a single count of 0 GETs at the end covers them together: each
// is decided before a body is fetched.
TEST_F(ProjectWriter, NoSizeNoUrlOrOutsideTheRootWritesNothing) {
    web.Put("/p", "data");
    web.Put("/empty", "");
    TTraceLog trace;
    EXPECT_EQ(Write(web.Url("/missing"), "D:\\P\\a"), "-1");
    // A size of 0 counts as a failure; no empty file is created for it.
    EXPECT_EQ(Write(web.Url("/empty"), "D:\\P\\b"), "-1");
    EXPECT_EQ(Write("ftp://127.0.0.1/p", "D:\\P\\c"), "-1");
    EXPECT_EQ(Write("file:///etc/passwd", "D:\\P\\d"), "-1");
    EXPECT_EQ(Write(web.Url("/p"), "/etc/kastrel-should-not-exist"), "-1");
    // The first ".." leaves P and the second climbs above the drive's own folder.
    EXPECT_EQ(Write(web.Url("/p"), "D:\\P\\..\\..\\x"), "-1");
    web.SetMode(TFakeWeb::EMode::NoHead);
    EXPECT_EQ(Write(web.Url("/p"), "D:\\P\\e"), "-1");
    EXPECT_EQ(web.Gets(), 0);
    EXPECT_FALSE(fs::exists("/etc/kastrel-should-not-exist"));
    // The target's folder may have been created or not; what counts is that neither a file nor a
    // temporary is in it.
    EXPECT_TRUE(!fs::exists(Stored("D/P")) || fs::is_empty(Stored("D/P")));
    EXPECT_TRUE(trace.Has("写工作文件命令：Begin - " + web.Url("/missing")));
    EXPECT_TRUE(trace.Has("----->>" + web.Url("/missing")));
    EXPECT_TRUE(
        LogContains("WriteProject: path /etc/kastrel-should-not-exist refused: outside the storage root"));
}

TEST_F(ProjectWriter, TraceLinesOfADownload) {
    web.Put("/p", "hello");
    TTraceLog trace;
    ASSERT_EQ(Write(web.Url("/p") + "/", "D:\\P\\h.ms"), "0"); // one trailing "/" dropped from the URL
    // Begin and End quote the URL as it was given, the middle line the one without the trailing
    // slash. Comparing the whole list also fixes the order and rules out extra lines.
    std::vector<std::string> expected = {"写工作文件命令：Begin - " + web.Url("/p") + "/",
                                         "----->>" + web.Url("/p"),
                                         "写工作文件命令：End - " + web.Url("/p") + "/"};
    EXPECT_EQ(trace.Lines(), expected);
}

namespace {

// HEAD gives size; a GET trickles 100 bytes every 50 ms (fast enough for every low-speed
// limit) until the client goes, or for 20 s at most.
class TTrickle {
public:
    // HEAD and GET announce the same size. 400 pieces of 100 bytes are 40000 bytes, far below the
    // 1048576 the tests announce, so the transfer cannot complete.
    explicit TTrickle(long long size)
        : FServer([this, size](int fd, const std::string& head) {
              const std::string h =
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(size) +
                  "\r\n\r\n";
              kastrel::testing::TRawHttpServer::Send(fd, h);
              if (head.rfind("HEAD", 0) == 0) return;
              ++FGets;
              const std::string piece(100, 'x');
              for (int i = 0; i < 400; ++i) {
                  // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE and
                  // end the test program; with it, send fails and the loop stops.
                  if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
              ++FLeft; // the client went (or the bound ran out)
          }) {}
    std::string Url() const { return FServer.Url("/p.ms"); }
    int Gets() const { return FGets; }
    int Left() const { return FLeft; }

private:
    // Atomic because the handler counts on another thread than the polling test. Declared before
    // FServer, they exist before the handler can run and are destroyed after the server.
    std::atomic<int> FGets{0}, FLeft{0};
    kastrel::testing::TRawHttpServer FServer;
};

} // namespace

TEST_F(ProjectWriter, ATricklingServerEndsAtTheDeadlineAndALyingSizeAtTheCap) {
    server::TWriteProjectLimits limits;
    // About 2000 bytes arrive in this second. Data keeps coming, so only a limit on the whole
    // transfer can end it.
    limits.seconds = 1;
    TTrickle trickle(1 << 20);
    EXPECT_EQ(server::WriteProject(storage.get(), trickle.Url(), "D:\\P\\slow.ms", limits), "-1");
    EXPECT_EQ(trickle.Gets(), 1);
    EXPECT_TRUE(WaitFor([&] { return trickle.Left() == 1; })); // the transfer was given up
    EXPECT_TRUE(LogContains("did not arrive whole within 1 s (WriteProjectSeconds)"));
    EXPECT_TRUE(fs::is_empty(Stored("D/P")));

    limits.seconds = 600;
    limits.maxBytes = 1 << 20;
    // 10LL makes the shift 64 bits wide, as 10737418240 does not fit a 32-bit int. The size from
    // HEAD is enough to refuse, hence no GET.
    TTrickle liar(10LL << 30);
    EXPECT_EQ(server::WriteProject(storage.get(), liar.Url(), "D:\\P\\big.ms", limits), "-1");
    EXPECT_EQ(liar.Gets(), 0);
    EXPECT_TRUE(LogContains("has 10737418240 bytes, more than 1 MiB (WriteProjectMaxMiB); not fetched"));
}

// Through the command port: a fetch whose answer nobody waits for any more stops, so its
// worker is free again; and fetches never take every worker.
TEST_F(ProjectWriter, AFetchPastTheWorkerDeadlineStopsAndFetchesLeaveWorkersFree) {
    THttpServerOptions tuning = server::THttpCommandService::DefaultTuning();
    tuning.workerThreads = 3;
    tuning.workerDeadline = std::chrono::milliseconds(300);
    server::THttpCommandService http(TAllowList("127.0.0.1"), TAllowList(""), storage.get(), tuning);
    server::TWriteProjectLimits limits;
    // With one place for fetches, the second is answered -1 instead of waiting, and two of the
    // three workers stay free.
    limits.atOnce = 1;
    server::AddProjectWriterCommand(http, storage.get(), limits);
    server::AddCourseCommands(http, storage.get());
    ASSERT_TRUE(http.Start("127.0.0.1", 0));
    TTrickle trickle(1 << 20);
    auto ask = [&](const std::string& target) {
        return ExchangeToClose(http.Port(),
                               "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    };
    const std::string fetch = "/WriteProject?Path=" + trickle.Url() + "&SavePath=D:\\P\\w.ms";
    auto slow = std::async(std::launch::async, [&] { return ask(fetch); });
    // The second fetch may be asked only when the first has reached its GET and surely holds the
    // single place.
    ASSERT_TRUE(WaitFor([&] { return trickle.Gets() == 1; }));
    // A second fetch meanwhile is refused at once; the CMS's other commands are answered.
    EXPECT_NE(ask(fetch).find("\r\n\r\n-1"), std::string::npos);
    EXPECT_NE(ask("/CheckFile?FilePath=D:\\none").find("\r\n\r\n-1"), std::string::npos);
    // The 503 comes from the 300 ms worker deadline; a failure of WriteProject itself would show
    // as -1.
    EXPECT_NE(slow.get().find(" 503 "), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return trickle.Left() == 1; })); // its transfer stopped too
    EXPECT_TRUE(WaitFor([&] { return LogContains("did not arrive whole before the answer was given up"); }));
}
