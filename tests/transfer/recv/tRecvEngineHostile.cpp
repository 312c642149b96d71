// Peers that stall in the middle of a packet, and the connection limits of the upload port.
// Stalled peers come from 127.0.0.2 and up, so that the per-peer limit leaves them in; the
// honest client is 127.0.0.1.
#include "tests/transfer/recv/uRecvTestKit.h"

#include <algorithm>

using namespace kastrel;
using namespace kastrel::testkit;

namespace {

const std::string END_REPLY = Bytes({2, 5, 0, 0, 0});
const std::string KEEPALIVE = Bytes({10, 5, 0, 0, 0});

std::string Pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 13 + static_cast<std::size_t>(seed)) & 0xff);
    return s;
}

// Fifty connections per address, well under the per-peer default.
std::string StallAddress(int i) {
    return "127.0.0." + std::to_string(2 + i / 50);
}

using TPeers = std::vector<std::unique_ptr<TPeer>>;

// n connections, begun at once the way a flood arrives, that each stop inside a packet: every
// other one inside the header, the rest inside the body of a CMD_START_WRITE.
TPeers Stall(server::TRecvEngine& engine, int port, int n) {
    TPeers peers;
    std::size_t before = engine.ClientCount();
    for (int i = 0; i < n; ++i) peers.push_back(std::make_unique<TPeer>(port, StallAddress(i), false));
    // A burst must not overflow the listening queue: a dropped connect would come back only
    // with the client's retransmission a second and more later.
    EXPECT_TRUE(WaitFor([&] { return engine.ClientCount() == before + static_cast<std::size_t>(n); }, 5000))
        << engine.ClientCount() - before << " of " << n << " accepted";
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(peers[i]->FinishConnect()) << i;
        std::string start = wire::EncodeStartWrite("D:\\stall\\" + std::to_string(i), 0, true);
        peers[i]->Send(start.substr(0, i % 2 ? 3 : 9));
    }
    return peers;
}

std::size_t CountLines(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

class RecvHostile : public RecvFixture {
protected:
    void SetUp() override {
        RecvFixture::SetUp();
        RaiseDescriptorLimit(); // both ends of every connection live in this process
    }
};

class RecvStalled : public RecvHostile, public ::testing::WithParamInterface<int> {};

} // namespace

TEST_P(RecvStalled, UploadCompletesWhile500PeersStallMidPacket) {
    // In-packet keep-alives every 200 ms: the stalled peers keep the watcher and the workers busy.
    int port = StartEngine(GetParam(), FastTiming());
    TPeers stalled = Stall(*engine, port, 500);
    TPeer honest(port);
    for (int f = 0; f < 20; ++f) {
        std::string content = Pattern(60000 + static_cast<std::size_t>(f), f);
        std::string name = "f" + std::to_string(f);
        honest.SendFile("D:\\up\\" + name, content);
        ASSERT_EQ(honest.Reply(5, 5000), END_REPLY) << name;
        EXPECT_EQ(ReadAll(Stored("D/up/" + name)), content) << name;
    }
    // They are still there, each with its in-packet keep-alives.
    EXPECT_EQ(engine->ClientCount(), 501u);
    EXPECT_EQ(stalled.front()->Recv(5), KEEPALIVE);
    EXPECT_EQ(stalled.back()->Recv(5), KEEPALIVE);
}

INSTANTIATE_TEST_SUITE_P(Workers, RecvStalled, ::testing::Values(2, 10));

TEST_F(RecvHostile, StallLimitClosesEveryStalledPeerWithOneWorker) {
    auto t = FastTiming();
    t.packetKeepAliveMs = 100;
    t.stallTimeoutMs = 300;
    int port = StartEngine(1, t);
    TPeers stalled = Stall(*engine, port, 50);
    // All at once: one worker waiting out each stall in turn would need fifty times the limit.
    ASSERT_TRUE(WaitFor([&] { return engine->ClientCount() == 0; }, 3000)) << engine->ClientCount();
    for (auto& p : stalled) EXPECT_TRUE(p->ClosedByServer());
    EXPECT_TRUE(WaitFor([&] {
        auto lines = ServerLogMessages();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                   return l.find("ms in the middle of a packet") != std::string::npos;
               }) == 50;
    }));
}

TEST_F(RecvHostile, PerPeerLimitRefusesTheExtraConnectionsAndLogsOnce) {
    auto options = Options(FastTiming());
    options.maxConnectionsPerPeer = 3;
    options.timing.logSummaryMs = 1000;
    int port = StartEngineWith(std::move(options), 2);
    TPeers kept;
    for (int i = 0; i < 3; ++i) kept.push_back(std::make_unique<TPeer>(port, "127.0.0.2"));
    ASSERT_TRUE(WaitFor([&] { return engine->ClientCount() == 3; }));
    for (int i = 0; i < 5; ++i) {
        TPeer extra(port, "127.0.0.2");
        EXPECT_TRUE(extra.ClosedByServer()) << i;
    }
    // Other addresses are not affected, and the kept ones still work.
    TPeer other(port, "127.0.0.3");
    other.SendFile("D:\\other.txt", "o");
    EXPECT_EQ(other.Reply(5), END_REPLY);
    kept[0]->SendFile("D:\\kept.txt", "k");
    EXPECT_EQ(kept[0]->Reply(5), END_REPLY);
    const std::string refused = "Connection from 127.0.0.2 refused: 3 connections from this address are open";
    ASSERT_TRUE(WaitFor([&] { return LogContains(" ... 4 more in the last 1 s"); }));
    auto lines = ServerLogMessages();
    EXPECT_EQ(CountLines(lines, refused), 2u); // the first refusal and its summary
    EXPECT_EQ(CountLines(lines, refused + " (MaxConnectionsPerPeer) ... 4 more in the last 1 s"), 1u);
    // A connection that ends makes room for the next one from that address.
    kept[1]->Close();
    ASSERT_TRUE(WaitFor([&] { return engine->ClientCount() == 3; }));
    TPeer again(port, "127.0.0.2");
    again.SendFile("D:\\again.txt", "a");
    EXPECT_EQ(again.Reply(5), END_REPLY);
}

TEST_F(RecvHostile, TotalLimitRefusesEveryAddressOnceFull) {
    auto options = Options(FastTiming());
    options.maxConnections = 4;
    int port = StartEngineWith(std::move(options), 2);
    TPeers kept;
    for (int i = 0; i < 4; ++i)
        kept.push_back(std::make_unique<TPeer>(port, "127.0.0." + std::to_string(2 + i)));
    ASSERT_TRUE(WaitFor([&] { return engine->ClientCount() == 4; }));
    for (const char* from : {"127.0.0.9", "127.0.0.9", "127.0.0.10"}) {
        TPeer extra(port, from);
        EXPECT_TRUE(extra.ClosedByServer()) << from;
    }
    const std::string full = " refused: 4 connections are open, as many as the upload port takes";
    EXPECT_TRUE(
        WaitFor([&] { return CountLines(ServerLogMessages(), "Connection from 127.0.0.10" + full) == 1; }));
    EXPECT_EQ(CountLines(ServerLogMessages(), "Connection from 127.0.0.9" + full), 1u);
    kept[0]->Close();
    ASSERT_TRUE(WaitFor([&] { return engine->ClientCount() == 3; }));
    TPeer next(port, "127.0.0.9");
    next.SendFile("D:\\next.txt", "n");
    EXPECT_EQ(next.Reply(5), END_REPLY);
}

// A refused path holding line breaks is one escaped line, and a peer that sends refused
// paths over and over costs that line and a summary.
TEST_F(RecvHostile, RefusedPathsCannotForgeOrFloodTheLog) {
    auto options = Options(FastTiming());
    options.timing.logSummaryMs = 1000;
    int port = StartEngineWith(std::move(options), 2);
    const std::string path = "D:\\..\\x\r\nReceptrad ---> 12:00:00 Forged line";
    for (int i = 0; i < 20; ++i) {
        TPeer peer(port, "127.0.0.5");
        peer.Send(wire::EncodeStartWrite(path, 0, true));
        EXPECT_TRUE(peer.ClosedByServer()) << i;
    }
    ASSERT_TRUE(WaitFor([&] { return LogContains(" ... 19 more in the last 1 s"); })) << ServerLog();
    auto lines = ServerLogMessages();
    const std::string refused =
        "Refused path \"D:\\..\\x\\r\\nReceptrad ---> 12:00:00 Forged line\" from 127.0.0.5:";
    EXPECT_EQ(CountLines(lines, refused), 2u) << ServerLog(); // the first and its summary
    EXPECT_EQ(CountLines(lines, "Receptrad ---> 12:00:00 Forged"), 0u);
}

// Peers that connect and send nothing, or a header byte now and then, are closed once they
// have completed no packet header for the idle bound; the keep-alives the server sends them
// are no progress of theirs. An honest upload meanwhile is served.
TEST_F(RecvHostile, IdleAndDribblingPeersAreClosedAfterTheIdleBound) {
    auto options = Options(FastTiming());
    options.timing.idleMs = 1000;
    int port = StartEngineWith(std::move(options), 2);
    TPeers idle, dribbling;
    for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<TPeer>(port, StallAddress(i)));
    for (int i = 0; i < 20; ++i) dribbling.push_back(std::make_unique<TPeer>(port, StallAddress(100 + i)));
    ASSERT_TRUE(WaitFor([&] { return engine->ClientCount() == 40; }));
    const std::string start = wire::EncodeStartWrite("D:\\dribble.txt", 0, true);
    // A byte after each keep-alive the server sends (every 300 ms): the header would be
    // whole after 1.5 s.
    for (std::size_t b = 0; b < 3; ++b)
        for (auto& p : dribbling) {
            if (b > 0) {
                EXPECT_EQ(p->Recv(5), KEEPALIVE);
            }
            p->Send(start.substr(b, 1));
        }
    TPeer honest(port);
    honest.SendFile("D:\\honest.txt", "delivered");
    EXPECT_EQ(honest.Reply(5), END_REPLY);
    for (auto& p : idle) EXPECT_TRUE(p->ClosedByServer(3000));
    for (auto& p : dribbling) EXPECT_TRUE(p->ClosedByServer(3000));
    EXPECT_TRUE(WaitFor([&] { return LogContains("IdleSeconds 1)"); }));
    EXPECT_FALSE(fs::exists(Stored("D/dribble.txt")));
}

// At the total and the per-address limit the connection idle longest makes room for the
// newcomer instead of the newcomer being refused.
TEST_F(RecvHostile, AtALimitTheLongestIdleConnectionMakesRoom) {
    auto options = Options(FastTiming());
    options.maxConnections = 12;
    options.maxConnectionsPerPeer = 4;
    options.timing.roomMinIdleMs = 0;
    int port = StartEngineWith(std::move(options), 2);
    TPeers held;
    for (int i = 0; i < 12; ++i) {
        held.push_back(std::make_unique<TPeer>(port, "127.0.0." + std::to_string(2 + i / 4)));
        ASSERT_TRUE(WaitFor([&] { return engine->ClientCount() == static_cast<std::size_t>(i + 1); }));
    }
    TPeer honest(port, "127.0.0.20");
    honest.SendFile("D:\\room.txt", "made room");
    EXPECT_EQ(honest.Reply(5), END_REPLY);
    EXPECT_TRUE(held[0]->ClosedByServer()); // the first to connect, idle longest
    EXPECT_TRUE(WaitFor([&] { return LogContains("ms without a packet, to make room for 127.0.0.20:"); }));
    // A full address: its own idlest goes (127.0.0.3's first), not another address's.
    TPeer same(port, "127.0.0.3");
    same.SendFile("D:\\same.txt", "s");
    EXPECT_EQ(same.Reply(5), END_REPLY);
    EXPECT_TRUE(held[4]->ClosedByServer());
    EXPECT_FALSE(held[1]->ClosedByServer(200));
}
