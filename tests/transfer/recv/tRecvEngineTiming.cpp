// Keep-alives, the stall limit and the throttle. Intervals are shortened through the
// engine's timing, except in the one test that keeps the real ones.
#include "tests/transfer/recv/uRecvTestKit.h"

#include "transfer/recv/uThrottle.h"

using namespace kastrel;
using namespace kastrel::testkit;
using Clock = std::chrono::steady_clock;

namespace {

class RecvTiming : public RecvFixture {};

const std::string KEEPALIVE = Bytes({10, 5, 0, 0, 0});

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

} // namespace

TEST_F(RecvTiming, HalfPacketGetsKeepAlivesAndCompletesLater) {
    auto t = FastTiming();
    t.idleKeepAliveMs = 100000; // only the in-packet keep-alive may speak here
    TPeer peer(StartEngine(2, t));
    std::string start = wire::EncodeStartWrite("D:\\half.txt", 0, true);
    auto began = Clock::now();
    peer.Send(start.substr(0, 7)); // the header and part of the body
    // The first after more than 200 ms (in 20 ms steps), then one about every 200 ms.
    ASSERT_EQ(peer.Recv(5, 3000), KEEPALIVE);
    long long first = MsSince(began);
    EXPECT_GE(first, 200);
    auto second = Clock::now();
    ASSERT_EQ(peer.Recv(5, 3000), KEEPALIVE);
    long long gap = MsSince(second);
    EXPECT_GE(gap, 150);
    EXPECT_LT(gap, 2000);
    // The worker is still there: the rest of the packet completes it.
    peer.Send(start.substr(7));
    peer.Send(wire::EncodeEndWrite());
    std::string got;
    // Keep-alives may still come before the reply.
    for (int i = 0; i < 5; ++i) {
        got = peer.Recv(5);
        if (got != KEEPALIVE) break;
    }
    EXPECT_EQ(got, Bytes({2, 5, 0, 0, 0}));
    EXPECT_TRUE(fs::exists(Stored("D/half.txt")));
}

TEST_F(RecvTiming, IdleConnectionGetsAKeepAliveEachInterval) {
    int port = StartEngine(2, FastTiming());
    auto began = Clock::now(); // before the connection exists, so before its clock starts
    TPeer peer(port);
    ASSERT_EQ(peer.Recv(5, 3000), KEEPALIVE);
    EXPECT_GE(MsSince(began), 300); // ticks are whole milliseconds
    auto second = Clock::now();
    ASSERT_EQ(peer.Recv(5, 3000), KEEPALIVE);
    EXPECT_GE(MsSince(second), 250);
}

TEST_F(RecvTiming, BusyConnectionStillGetsIdleKeepAlives) {
    // Data does not reset the idle clock: keep-alives arrive between files.
    auto t = FastTiming();
    TPeer peer(StartEngine(2, t));
    auto began = Clock::now();
    int keepAlives = 0;
    while (MsSince(began) < 1000) {
        peer.SendFile("D:\\busy.txt", std::string(100, 'x'));
        for (;;) {
            std::string r = peer.Recv(5);
            ASSERT_EQ(r.size(), 5u);
            if (r == KEEPALIVE) {
                ++keepAlives;
                continue;
            }
            ASSERT_EQ(r, Bytes({2, 5, 0, 0, 0}));
            break;
        }
    }
    EXPECT_GE(keepAlives, 1);
}

TEST_F(RecvTiming, RealIntervalInTheMiddleOfAPacket) {
    server::TRecvTiming real; // 10000 / 5000 / 500 / 1, stall 120 s
    EXPECT_EQ(real.idleKeepAliveMs, 10000u);
    EXPECT_EQ(real.packetKeepAliveMs, 5000u);
    TPeer peer(StartEngine(1, real));
    auto began = Clock::now();
    peer.Send(Bytes({1, 30})); // two bytes of a header
    ASSERT_EQ(peer.Recv(5, 8000), KEEPALIVE);
    long long first = MsSince(began);
    EXPECT_GE(first, 5000);
    EXPECT_LT(first, 7500);
}

TEST_F(RecvTiming, PeerSilentInThePacketBeyondTheStallLimitIsDropped) {
    auto t = FastTiming();
    t.packetKeepAliveMs = 100;
    t.stallTimeoutMs = 500;
    t.idleKeepAliveMs = 100000;
    TPeer peer(StartEngine(1, t));
    auto began = Clock::now();
    peer.Send(Bytes({0, 100, 0})); // part of a header, then nothing
    // Keep-alives go on until the limit, then the connection is closed.
    EXPECT_EQ(peer.Recv(5), KEEPALIVE);
    EXPECT_TRUE(peer.ClosedByServer(5000));
    EXPECT_GE(MsSince(began), 500);
    EXPECT_TRUE(WaitFor([&] { return LogContains("in the middle of a packet") && LogHas("接收包头失败"); }));
    // The only worker is free again for the next peer.
    TPeer next(engine->SocketMgr().BoundPort());
    next.SendFile("D:\\after.txt", "ok");
    EXPECT_EQ(next.Reply(5), Bytes({2, 5, 0, 0, 0}));
}

TEST(RecvThrottle, Arithmetic) {
    struct {
        std::uint64_t total;
        int kbps;
        std::int64_t elapsed, delay;
    } cases[] = {
        {1024, 0, 2, 0},                                                    // no limit never sleeps
        {1024, 1, 2, 6},                                                    // expected 8 ms
        {1024, 1, 8, 0},                                                    // on time
        {1024, 1, 50, 0},                                                   // behind time: no negative sleep
        {10 * 1024 * 1024, 100, 0, 819},                                    // 83886080 / 102400
        {1ULL << 40, 1, 0, static_cast<std::int64_t>((1ULL << 43) / 1024)}, // 64-bit throughout
    };
    for (const auto& c : cases)
        EXPECT_EQ(server::ThrottleDelayMs(c.total, c.kbps, c.elapsed), c.delay) << c.total << " " << c.kbps;

    server::TThrottle throttle;
    throttle.SetKbps(1);
    throttle.Reset(1000);
    EXPECT_EQ(throttle.Add(512, 1002), 2); // 4 expected - 2 elapsed
    EXPECT_EQ(throttle.Add(512, 1002), 6); // the total counts both
    throttle.Reset(5000);
    EXPECT_EQ(throttle.Total(), 0u);

    // LimitKbps is kilobits per second: 10 MB at 80000 (10 MB/s) is due after 1000 ms.
    struct {
        std::uint64_t total;
        int limit;
        std::int64_t elapsed, delay;
    } limits[] = {
        {10000000, 80000, 0, 1000},
        {10000000, 80000, 400, 600},
        {10000000, 80000, 1200, 0},
        {1000, 8, 0, 1000}, // 8000 bits at 8 kbit/s
        {1ULL << 40, 1, 0, static_cast<std::int64_t>(1ULL << 43)},
        {1024, 0, 0, 0},
    };
    for (const auto& c : limits)
        EXPECT_EQ(server::LimitDelayMs(c.total, c.limit, c.elapsed), c.delay) << c.total << " " << c.limit;
    // With both set the stricter holds.
    server::TThrottle both;
    both.SetKbps(1);       // 128 bytes per ms
    both.SetLimitKbps(80); // 10 bytes per ms
    both.Reset(0);
    EXPECT_EQ(both.Add(10000, 0), 1000);
    both.SetLimitKbps(0);
    EXPECT_EQ(both.Add(2800, 0), 100); // 12800 bytes at 128 per ms
}
