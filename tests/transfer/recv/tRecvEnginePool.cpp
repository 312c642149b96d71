// The worker pool, the listening manager and what the engine refuses.
#include "tests/transfer/recv/uRecvTestKit.h"

#include <sys/resource.h>

using namespace kastrel;
using namespace kastrel::testkit;

namespace {

// Tests the engine as a whole: how a few workers share many connections, how listening stops and
// starts again, and which peers and packets are turned away. Each test starts an engine and
// connects to the port it listens on. Results are read from replies, stored files, the client
// count and the log, and a test waits for one of these before any step that relies on the server
// having caught up.
class RecvPool : public RecvFixture {};

const std::string END_REPLY = Bytes({2, 5, 0, 0, 0});

} // namespace

TEST_F(RecvPool, MoreConnectionsThanWorkersAreAllServed) {
    int port = StartEngine(2);
    // The connections stay open after their reply, so workers bound to one connection until it
    // closed would serve two of the seven and leave five without an answer.
    constexpr int N = 7;
    std::vector<std::unique_ptr<TPeer>> peers;
    for (int i = 0; i < N; ++i) peers.push_back(std::make_unique<TPeer>(port));
    // Every connection starts its file before any finishes, so they are all open at once.
    for (int i = 0; i < N; ++i) {
        std::string path = "D:\\many\\" + std::to_string(i);
        peers[i]->Send(wire::EncodeStartWrite(path, 0, false));
        // The declared length 3 is "ab" and one digit, which holds only while N is at most 10.
        peers[i]->Send(wire::EncodeDataHead(path, 3) + "ab" + std::to_string(i));
    }
    for (int i = 0; i < N; ++i) {
        peers[i]->Send(wire::EncodeEndWrite());
        EXPECT_EQ(peers[i]->Reply(5), END_REPLY) << i;
        EXPECT_EQ(ReadAll(Stored("D/many/" + std::to_string(i))), "ab" + std::to_string(i));
    }
    EXPECT_EQ(engine->ClientCount(), static_cast<std::size_t>(N));
}

TEST_F(RecvPool, OneConnectionKeepsItsPacketOrderWithManyWorkers) {
    TPeer peer(StartEngine(10));
    std::string expected;
    peer.Send(wire::EncodeStartWrite("D:\\order.bin", 0, true));
    // The blocks are collected and sent together, so that many packets are waiting on one
    // connection while ten workers are free. Each block holds its own number, so a swapped, lost
    // or repeated one changes the file.
    std::string burst;
    for (int i = 0; i < 2000; ++i) {
        std::string block = std::to_string(i) + ",";
        expected += block;
        burst += wire::EncodeDataHead("D:\\order.bin", block.size()) + block;
    }
    peer.Send(burst);
    peer.Send(wire::EncodeEndWrite());
    ASSERT_EQ(peer.Reply(5), END_REPLY);
    EXPECT_EQ(ReadAll(Stored("D/order.bin")), expected);
}

TEST_F(RecvPool, IdleEngineDoesNotPoll) {
    // With ten workers and idle connections, a polling pool switches context thousands of
    // times a second; a waiting one hardly at all.
    auto t = FastTiming();
    // Moves the idle keep-alive far beyond the half second measured; one sent in that time would
    // break the silence and add switches.
    t.idleKeepAliveMs = 100000;
    int port = StartEngine(10, t);
    TPeer a(port), b(port), c(port);
    // Accepting the three connections must be over before the first reading, or its cost would be
    // counted.
    ASSERT_TRUE(WaitFor([&] { return engine->ClientCount() == 3; }));
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    EXPECT_TRUE(a.Silent(500));
    ::getrusage(RUSAGE_SELF, &after);
    // The figures cover all threads of the process. Ten workers waking every 10 ms would make
    // about 500 switches in the half second, five times the bound.
    long switches = (after.ru_nvcsw - before.ru_nvcsw) + (after.ru_nivcsw - before.ru_nivcsw);
    EXPECT_LT(switches, 100);
    // User and system time together, in microseconds. The bound below is 4 % of one core over 500
    // ms.
    long cpuUs = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1000000L +
                 (after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
                 (after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1000000L +
                 (after.ru_stime.tv_usec - before.ru_stime.tv_usec);
    EXPECT_LT(cpuUs, 20000); // well under 1 % of a core over half a second would be 5000
}

TEST_F(RecvPool, StopLeavesRunningTransfersGoingAndRefusesNewOnes) {
    int port = StartEngine(2);
    TPeer peer(port);
    peer.Send(wire::EncodeStartWrite("D:\\during.txt", 0, true));
    // The file shows that the start packet has been handled, so Stop meets a transfer that is
    // really running.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(Stored("D/during.txt")); }));
    engine->Stop();
    EXPECT_FALSE(engine->SocketMgr().Listening());
    peer.Send(wire::EncodeDataHead("D:\\during.txt", 4) + "rest");
    peer.Send(wire::EncodeEndWrite());
    EXPECT_EQ(peer.Reply(5), END_REPLY);
    EXPECT_EQ(ReadAll(Stored("D/during.txt")), "rest");
    TPeer late(port);
    // With the listening socket closed the connect itself fails, unlike a refused peer, which is
    // connected and then closed.
    EXPECT_FALSE(late.Connected());
    // And it listens again on the same port.
    EXPECT_EQ(engine->Start(port), 0);
    TPeer again(port);
    again.SendFile("D:\\again.txt", "a");
    EXPECT_EQ(again.Reply(5), END_REPLY);
}

TEST_F(RecvPool, TakenPortRaisesTheBindTextWithTheSystemsErrorNumber) {
    int port = StartEngine(1);
    // An engine of its own beside the fixture's, which has to keep the port taken.
    server::TRecvEngine second(Options(FastTiming()));
    try {
        second.Start(port);
        FAIL() << "a second listener on the same port";
    } catch (const server::TListenError& e) {
        // The message carries the error as a number, while Detail names the address and gives the
        // system's text.
        EXPECT_EQ(std::string(e.what()),
                  "绑定TCP端口 " + std::to_string(port) + " 失败，错误代码：" + std::to_string(EADDRINUSE));
        EXPECT_EQ(e.Detail(), "upload port 127.0.0.1:" + std::to_string(port) + ": Address already in use");
    }
    // A failed bind must not leave the manager marked as started.
    EXPECT_FALSE(second.SocketMgr().Started());
}

TEST_F(RecvPool, PeerOutsideAllowFromIsClosedAtOnce) {
    auto options = Options(FastTiming());
    options.allowFrom = TAllowList("10.0.0.0/8");
    TPeer peer(StartEngineWith(std::move(options), 1));
    peer.Send(wire::EncodeStartWrite("D:\\x.txt", 0, true));
    EXPECT_TRUE(peer.ClosedByServer());
    EXPECT_TRUE(WaitFor(
        [&] { return LogContains("Connection from 127.0.0.1:") && LogContains("not in AllowFrom"); }));
    // The start packet was sent, yet it must not have created the file.
    EXPECT_FALSE(fs::exists(Stored("D/x.txt")));
}

// Every declared length is checked before it is used; a bad one closes the connection and
// writes nothing.
TEST_F(RecvPool, DeclaredLengthsThatDoNotFitCloseTheConnection) {
    // The packets below are built by hand, because the Encode functions work out lengths that
    // agree with the content.
    auto int32 = [](std::int32_t v) {
        std::string s;
        wire::PutInt32(s, v);
        return s;
    };
    auto int64 = [](std::int64_t v) {
        std::string s;
        wire::PutInt64(s, v);
        return s;
    };
    const std::string path = "D:\\len.txt";
    // Totals below 5 cannot even hold the header. In the data cases 17 is header, path length and
    // data length (5 + 4 + 8): the block declaring 11 bytes brings 10, one too few, while the
    // lengths of the 32769-byte block agree with each other, so it is refused for its size alone.
    struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"total 4", Bytes({1}) + int32(4)},
        {"total 0", Bytes({2}) + int32(0)},
        {"total negative", Bytes({0}) + int32(-100)},
        {"total 2 GiB", Bytes({0}) + int32(0x7fffffff)},
        {"total past the largest packet",
         Bytes({9}) + int32(static_cast<std::int32_t>(wire::MAX_PACKET) + 1)},
        {"start: path longer than the body",
         Bytes({1}) + int32(5 + 4 + 3 + 12) + int32(50) + "D:\\" + int64(0) + int32(1)},
        {"start: negative path length", Bytes({1}) + int32(5 + 4 + 12) + int32(-1) + int64(0) + int32(1)},
        {"start: no room for offset", Bytes({1}) + int32(5 + 4 + 10) + int32(10) + "D:\\len.txt"},
        {"data: 32769 bytes", Bytes({0}) + int32(static_cast<std::int32_t>(17 + path.size() + 32769)) +
                                  int32(static_cast<std::int32_t>(path.size())) + path + int64(32769) +
                                  std::string(32769, 'z')},
        {"data: length beyond the body",
         Bytes({0}) + int32(static_cast<std::int32_t>(17 + path.size() + 10)) +
             int32(static_cast<std::int32_t>(path.size())) + path + int64(11) + std::string(10, 'z')},
        {"data: negative length", Bytes({0}) + int32(static_cast<std::int32_t>(17 + path.size())) +
                                      int32(static_cast<std::int32_t>(path.size())) + path + int64(-5)},
        {"compare: path past the body", Bytes({3}) + int32(9 + 2) + int32(3) + "D:"},
    };
    int port = StartEngine(2);
    for (const auto& c : cases) {
        TPeer peer(port);
        // A file is open, so a data block that got through would land in it.
        peer.Send(wire::EncodeStartWrite(path, 0, true));
        peer.Send(c.bytes);
        EXPECT_TRUE(peer.ClosedByServer()) << c.what;
        // Once the connection is gone, anything it wrote would show in the file size. The offset
        // of 0 empties the file again for the next case.
        ASSERT_TRUE(WaitFor([&] { return engine->ClientCount() == 0; })) << c.what;
        EXPECT_EQ(fs::file_size(Stored("D/len.txt")), 0u) << c.what;
    }
    // 2147483647 is the 0x7fffffff of the 2 GiB case, logged as the peer declared it.
    EXPECT_TRUE(LogContains("declares total length 2147483647"));
    // The largest packet the protocol has still goes through.
    TPeer peer(port);
    // The three bytes of "D:\" count towards the limit, so the path is exactly MAX_PATH_BYTES
    // long.
    std::string longPath = "D:\\" + std::string(wire::MAX_PATH_BYTES - 3, 'p');
    peer.Send(wire::EncodeStartWrite(path, 0, true));
    peer.Send(wire::EncodeDataHead(longPath, wire::SERVER_MAX_DATA) +
              std::string(wire::SERVER_MAX_DATA, 'y'));
    peer.Send(wire::EncodeEndWrite());
    EXPECT_EQ(peer.Reply(5), END_REPLY);
    // The data is in the file the start packet opened, although the block names another path.
    EXPECT_EQ(fs::file_size(Stored("D/len.txt")), wire::SERVER_MAX_DATA);
}
