// The server side of each packet over a real loopback connection.
#include "tests/transfer/recv/uRecvTestKit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "transfer/recv/uPacketHandler.h"

using namespace kastrel;
using namespace kastrel::testkit;

namespace {

// Speaks the upload protocol to the server packet by packet and checks what comes back, what is
// stored and what is logged. The RecvPackets tests start an engine, connect a TPeer and send
// encoded packets; those that finish a file wait for the end reply first, since from then on the
// stored file can be read without polling. Two other tests need no engine: one compares the
// encoders with literal bytes, the other hands one end of a socket pair to TPacketHandler
// directly. A client path such as D:\Course\f is looked up in the storage as D/Course/f.
class RecvPackets : public RecvFixture {};

// Command 2 with total length 5, which is the header alone. It has the same bytes as the client's
// own end packet.
const std::string END_REPLY = Bytes({2, 5, 0, 0, 0});

// The total of 13 is the five header bytes plus eight size bytes, lowest byte first: size 5 gives
// 5 and seven zeros. The cast to unsigned lets -1 come out as eight bytes of 255.
std::string CompareReply(std::int64_t size) {
    std::string s = Bytes({3, 13, 0, 0, 0});
    for (int i = 0; i < 8; ++i) s += static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xff);
    return s;
}

// The i / 251 term keeps the bytes from repeating every 256. With i * 7 alone, offset 23552 (92
// times 256) would look just like offset 0, and a repeated or swapped block would go unseen; here
// the byte is 93 there and 0 at the start.
std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

} // namespace

TEST(RecvWire, PacketBytesAreExact) {
    // A packet is a command byte, a four-byte total that counts the header too, and the body, with
    // numbers lowest byte first. The start packet's 25 is 5 + 4 + 4 + 8 + 4: header, path length,
    // path, offset, flag. The data head's total, 0x5C15, already includes the 0x5C00 data bytes
    // that the caller appends after it.
    struct {
        std::string got, want;
    } cases[] = {
        {wire::EncodeCompare("C:\\a"), Bytes({3, 13, 0, 0, 0, 4, 0, 0, 0, 'C', ':', '\\', 'a'})},
        {wire::EncodeStartWrite("C:\\a", 0x0102030405060708LL, true),
         Bytes({1, 25, 0, 0, 0, 4, 0, 0, 0, 'C', ':', '\\', 'a', 8, 7, 6, 5, 4, 3, 2, 1, 1, 0, 0, 0})},
        {wire::EncodeDataHead("C:\\a", 0x5C00),
         Bytes({0, 0x15, 0x5C, 0, 0, 4, 0, 0, 0, 'C', ':', '\\', 'a', 0, 0x5C, 0, 0, 0, 0, 0, 0})},
        {wire::EncodeEndWrite(), Bytes({2, 5, 0, 0, 0})},
        {wire::EncodeCompareReply(-1), Bytes({3, 13, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255})},
        {wire::EncodeEndWriteReply(), END_REPLY},
        {wire::EncodeKeepAlive(), Bytes({10, 5, 0, 0, 0})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The confirmation tells the client the file is on disk: a close that reports an error
// (a full disk, a failing network share) sends none and drops the connection.
TEST(RecvEndWrite, ConfirmedOnlyAfterACleanClose) {
    server::TRecvOptions options;
    server::TThrottle throttle;
    server::TStopSignal stop;
    server::TPacketHandler handler(options, throttle, stop);
    for (bool closeFails : {false, true}) {
        SCOPED_TRACE(closeFails ? "close fails" : "clean close");
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        std::string log;
        {
            server::TClient client(pair[0], "test", 0);
            // A descriptor that is no longer open fails its close with EBADF.
            client.FFile = closeFails ? 900 : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            // Checks the setup of both cases: if 900 happened to be an open descriptor, its close
            // would succeed and the failing case would test nothing.
            ASSERT_TRUE(closeFails ? ::fcntl(900, F_GETFD) == -1 : client.FFile >= 0);
            const std::string end = wire::EncodeEndWrite();
            ASSERT_EQ(::send(pair[1], end.data(), end.size(), 0), static_cast<ssize_t>(end.size()));
            EXPECT_EQ(handler.HandleOne(client), closeFails ? server::TPacketHandler::TStep::Failed
                                                            : server::TPacketHandler::TStep::Done);
            // The client lets go of the descriptor in both cases, even when the close reported an
            // error.
            EXPECT_FALSE(client.FileOpen());
            EXPECT_TRUE(handler.FlushReplies(client)); // as the worker does before it waits
        }
        char buf[16];
        // The replies were flushed above, so a confirmation would already be waiting here. Not
        // blocking lets the failing case, where nothing was sent, return at once.
        ssize_t n = ::recv(pair[1], buf, sizeof buf, MSG_DONTWAIT);
        EXPECT_EQ(n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(),
                  closeFails ? "" : END_REPLY);
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

TEST_F(RecvPackets, EmptyFileJobLeavesAnEmptyFileAndIsConfirmed) {
    TPeer peer(StartEngine());
    ASSERT_TRUE(peer.Connected());
    peer.SendFile("D:\\Course\\empty.bin", "");
    EXPECT_EQ(peer.Reply(5), END_REPLY);
    // The reply has arrived, so the file must exist by now and needs no polling.
    ASSERT_TRUE(fs::exists(Stored("D/Course/empty.bin")));
    EXPECT_EQ(fs::file_size(Stored("D/Course/empty.bin")), 0u);
}

TEST_F(RecvPackets, FilesAroundOneBlockArriveWhole) {
    TPeer peer(StartEngine());
    // With blocks of 23552 bytes (0x5C00) these are exactly one block, one block and a single
    // byte, and four blocks with 5792 bytes left over.
    for (std::size_t size : {std::size_t{23552}, std::size_t{23553}, std::size_t{100000}}) {
        std::string content = Pattern(size);
        std::string name = "f" + std::to_string(size);
        peer.SendFile("D:\\Course\\" + name, content);
        ASSERT_EQ(peer.Reply(5), END_REPLY) << size;
        EXPECT_EQ(ReadAll(Stored("D/Course/" + name)), content) << size;
    }
}

TEST_F(RecvPackets, OffsetZeroTruncatesAndAnyOtherAppends) {
    TPeer peer(StartEngine());
    peer.SendFile("E:\\x\\f.txt", "first content");
    ASSERT_EQ(peer.Reply(5), END_REPLY);
    peer.SendFile("E:\\x\\f.txt", "new");
    ASSERT_EQ(peer.Reply(5), END_REPLY);
    // Had the old 13 bytes not been truncated, the file would now read "newst content".
    EXPECT_EQ(ReadAll(Stored("E/x/f.txt")), "new");
    // The offset's value is not used: the data goes after what the file holds.
    peer.SendFile("E:\\x\\f.txt", "+more", 1);
    ASSERT_EQ(peer.Reply(5), END_REPLY);
    // Writing at offset 1 would have left "n+more" instead.
    EXPECT_EQ(ReadAll(Stored("E/x/f.txt")), "new+more");
}

TEST_F(RecvPackets, MissingFoldersAreCreated) {
    TPeer peer(StartEngine());
    peer.SendFile("D:\\a\\b\\c\\d\\deep.txt", "x");
    ASSERT_EQ(peer.Reply(5), END_REPLY);
    EXPECT_EQ(ReadAll(Stored("D/a/b/c/d/deep.txt")), "x");
}

TEST_F(RecvPackets, AppendToAMissingFileFailsTheConnection) {
    TPeer peer(StartEngine());
    // Any offset but zero means append, and appending does not create the file.
    peer.Send(wire::EncodeStartWrite("D:\\none.txt", 5, true));
    EXPECT_TRUE(peer.ClosedByServer());
    EXPECT_TRUE(WaitFor([&] { return LogContains("FileCreate失败：-1   D:\\none.txt"); }));
}

TEST_F(RecvPackets, EndWithoutFileGetsNoReplyAndUnknownCommandsAreSkipped) {
    TPeer peer(StartEngine());
    peer.Send(wire::EncodeEndWrite());
    // Commands 4..9 and above 10, with and without a body, are read and dropped.
    for (int cmd : {4, 9, 11, 200}) {
        // The total of 12 is the header's five bytes and the seven added below. The two must
        // agree, or the server would take the next packet's start from the wrong place.
        std::string p = Bytes({cmd, 12, 0, 0, 0});
        p += "1234567";
        peer.Send(p);
    }
    peer.Send(Bytes({7, 5, 0, 0, 0}));
    // A data block with no file open writes nothing and is accepted.
    peer.Send(wire::EncodeDataHead("D:\\nofile", 3) + "abc");
    // The first bytes that come back are the compare reply: nothing came before it.
    peer.Send(wire::EncodeCompare("D:\\missing.txt"));
    EXPECT_EQ(peer.Reply(13), CompareReply(0));
    EXPECT_FALSE(fs::exists(Stored("D/nofile")));
}

TEST_F(RecvPackets, CompareRepliesWithTheSize) {
    fs::create_directories(Stored("D/c"));
    std::ofstream(Stored("D/c/has.txt")) << "12345";
    TPeer peer(StartEngine());
    TTraceLog trace;
    peer.Send(wire::EncodeCompare("D:\\c\\has.txt"));
    EXPECT_EQ(peer.Reply(13), CompareReply(5));
    EXPECT_TRUE(trace.Has("文件地址：D:\\c\\has.txt")); // without the program prefix
    peer.Send(wire::EncodeCompare("D:\\c\\not.txt"));
    EXPECT_EQ(peer.Reply(13), CompareReply(0));
    // Root can read a file whatever its mode, so the case of a file that exists but cannot be
    // opened, answered with -1 and not 0, is tried only as another user.
    if (::geteuid() != 0) {
        std::ofstream(Stored("D/c/locked.txt")) << "x";
        ::chmod(Stored("D/c/locked.txt").c_str(), 0);
        peer.Send(wire::EncodeCompare("D:\\c\\locked.txt"));
        EXPECT_EQ(peer.Reply(13), CompareReply(-1));
    }
}

TEST_F(RecvPackets, PathsInCodePage936AreConverted) {
    auto options = Options(FastTiming());
    options.codePage = 936;
    TPeer peer(StartEngineWith(std::move(options), 2));
    std::string gbkName = "D:\\\xBF\xCE\xB3\xCC.txt"; // 课程 in GBK
    peer.SendFile(gbkName, "gbk");
    ASSERT_EQ(peer.Reply(5), END_REPLY);
    // The expected name is UTF-8, so the test fails if the four GBK bytes are stored unconverted.
    EXPECT_EQ(ReadAll(Stored("D/课程.txt")), "gbk");
}

TEST_F(RecvPackets, DisconnectMidFileKeepsWhatArrivedAndFreesTheConnection) {
    TPeer peer(StartEngine());
    std::string content = Pattern(30000);
    peer.Send(wire::EncodeStartWrite("D:\\cut.bin", 0, true));
    peer.Send(wire::EncodeDataHead("D:\\cut.bin", 20000) + content.substr(0, 20000));
    // Half of the next block, then the client goes away.
    peer.Send(wire::EncodeDataHead("D:\\cut.bin", 10000) + content.substr(20000, 4000));
    // The first block must be on disk before the client leaves, so that the close falls in the
    // middle of the second block.
    ASSERT_TRUE(WaitFor(
        [&] { return fs::exists(Stored("D/cut.bin")) && fs::file_size(Stored("D/cut.bin")) == 20000; }));
    peer.Close();
    ASSERT_TRUE(WaitFor([&] { return engine->ClientCount() == 0; }));
    // Read after the connection is gone, when nothing more can be added. The 4000 bytes of the
    // unfinished 10000-byte block are not in the file: a block is written whole or not at all.
    EXPECT_EQ(ReadAll(Stored("D/cut.bin")), content.substr(0, 20000));
    EXPECT_TRUE(WaitFor([&] { return LogHas("接收包体失败") && LogHas("Recv错误"); }));
}

TEST_F(RecvPackets, LogAndTraceLinesOfAFinishedJob) {
    // Set up before the engine starts, so that the lines written while the connection is created
    // are caught too.
    TTraceLog trace;
    int port = StartEngine();
    {
        TPeer peer(port);
        peer.SendFile("D:\\log\\a.txt", "abc");
        ASSERT_EQ(peer.Reply(5), END_REPLY);
    }
    ASSERT_TRUE(WaitFor([&] { return engine->ClientCount() == 0; }));
    // The connection has ended and the engine is let go before the lines are compared, so the log
    // is no longer growing.
    engine.reset();
    for (const char* line :
         {"Receptra:创建客户端", "Receptra:1>>>>>>>>>>>>>>>>>", "Receptra:0>>>>>>>>>>>>>>>>>",
          "Receptra:2>>>>>>>>>>>>>>>>>", "Receptra:发送写文件成功命令返回码：5", "Receptra:CloseClient",
          "Receptra:删除客户端"})
        EXPECT_TRUE(trace.Has(line)) << line;
    // The client closing after its job: the three lines and nothing else in the server log.
    std::vector<std::string> log;
    // Only lines that begin with one of these two prefixes are compared; other messages in the
    // server log do not matter here.
    for (const auto& l : ServerLogMessages())
        if (l.rfind("Recv", 0) == 0 || l.rfind("接收", 0) == 0) log.push_back(l);
    EXPECT_EQ(log, (std::vector<std::string>{"Recv失败返回值-30", "接收包头失败", "Recv错误"}));
    std::string program = ProgramLogText();
    // The CRLF in the search text makes sure that nothing follows the message on its line.
    EXPECT_NE(program.find(" TAcptThread.Create Begin\r\n"), std::string::npos);
    EXPECT_NE(program.find(" TAcptThread.Create End\r\n"), std::string::npos);
}
