// The main loop: calls posted from other threads, timers and socket watches all run on the
// loop's thread, in order, until Quit. Every wait is bounded by a watchdog timer.
#include "common/platform/uMainLoop.h"

#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace kastrel;

namespace {

// Each loop test builds the loop, then a watchdog on it, then work whose last step calls Quit with
// a code that Run hands back for comparison. 99 differs from the 7, 0 and 5 expected below, so a
// timeout shows as a failed comparison, not a hang. The notifier test needs no loop: its listeners
// have run by the time the call returns.
constexpr int WATCHDOG = 99;

// Ends the loop with WATCHDOG when a test's condition has not come within 10 s.
struct TWatchdog {
    // The handler keeps a reference to the loop, so declare the watchdog after it; it is then
    // destroyed first.
    explicit TWatchdog(TMainLoop& loop) : timer([&loop] { loop.Quit(WATCHDOG); }) {
        timer.setSingleShot(true);
        timer.start(10000);
    }
    TLoopTimer timer;
};

} // namespace

TEST(MainLoop, PostsFromManyThreadsRunInOrderOnTheLoopThread) {
    TMainLoop loop;
    TWatchdog watchdog(loop);
    const auto loopThread = std::this_thread::get_id();
    constexpr int THREADS = 4, EACH = 200;
    // These have no lock: the handlers are expected to run on this thread alone, and the posters
    // only post.
    std::map<int, std::vector<int>> seen;
    int count = 0;
    bool offThread = false;
    std::vector<std::thread> posters;
    // Posting may begin before Run is entered, so early calls have to be kept until the loop
    // starts.
    for (int t = 0; t < THREADS; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                // One that throws ends itself only.
                if (i == 7) loop.Post([] { throw std::runtime_error("a handler failed"); });
                loop.Post([&, t, i] {
                    offThread |= std::this_thread::get_id() != loopThread;
                    seen[t].push_back(i);
                    if (++count == THREADS * EACH) loop.Quit(7);
                });
            }
        });
    EXPECT_EQ(loop.Run(), 7);
    // Needed before the vector goes out of scope: destroying a joinable std::thread terminates the
    // program.
    for (auto& p : posters) p.join();
    EXPECT_FALSE(offThread);
    ASSERT_EQ(seen.size(), static_cast<size_t>(THREADS));
    for (const auto& [t, order] : seen) {
        ASSERT_EQ(order.size(), static_cast<size_t>(EACH)) << "thread " << t;
        for (int i = 0; i < EACH; ++i) EXPECT_EQ(order[i], i) << "thread " << t;
    }
}

TEST(MainLoop, TimersRepeatFireOnceOrStayQuiet) {
    TMainLoop loop;
    TWatchdog watchdog(loop);
    int repeats = 0, singles = 0, stopped = 0;
    TLoopTimer never([&] { ++stopped; });
    never.start(1);
    never.stop();
    EXPECT_FALSE(never.isActive());

    TLoopTimer once([&] { ++singles; });
    once.setSingleShot(true);
    once.start(5);
    TLoopTimer end([&] { loop.Quit(0); });
    end.setSingleShot(true);
    TLoopTimer repeat;
    repeat.SetHandler([&] {
        if (++repeats == 3) {
            repeat.stop();
            // Three ticks of 10 ms, then 50 ms more: room for about five further repeats, or ten
            // of the 5 ms single shot.
            end.start(50); // time for a wrong extra tick of either timer to show
        }
    });
    repeat.setInterval(10);
    EXPECT_EQ(repeat.interval(), 10);
    repeat.start();
    EXPECT_TRUE(repeat.isActive());

    EXPECT_EQ(loop.Run(), 0);
    EXPECT_EQ(repeats, 3);
    EXPECT_EQ(singles, 1);
    EXPECT_EQ(stopped, 0);
    EXPECT_FALSE(once.isActive());
    EXPECT_FALSE(repeat.isActive());
}

TEST(MainLoop, SocketWatchReportsADatagramOnTheLoopThread) {
    TMainLoop loop;
    TWatchdog watchdog(loop);
    const TSocket rx = OpenSocket(AF_INET, SOCK_DGRAM, 0);
    const TSocket tx = OpenSocket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(rx, NO_SOCKET);
    ASSERT_NE(tx, NO_SOCKET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Bind was given port 0, so the system chose one; this reads it back into addr for the connect
    // below.
    ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(::connect(tx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const auto loopThread = std::this_thread::get_id();
    bool onLoopThread = false;
    TSocketWatch watch(rx, [&] {
        char buf[64];
        const long long n = SocketRecv(rx, buf, sizeof buf);
        onLoopThread = std::this_thread::get_id() == loopThread;
        // The byte count becomes the exit code, so 5 from Run means all of "hello" arrived.
        loop.Quit(static_cast<int>(n));
    });
    std::thread sender([&] { SocketSend(tx, "hello", 5); });
    EXPECT_EQ(loop.Run(), 5);
    sender.join();
    EXPECT_TRUE(onLoopThread);
    CloseSocket(tx);
    CloseSocket(rx);
}

TEST(Notifier, ListenersInOrderUntilDisconnected) {
    TNotifier<int, int> rowChanged;
    std::vector<std::string> heard;
    const int a =
        rowChanged.Connect([&](int row, int change) { heard.push_back("a" + std::to_string(row + change)); });
    rowChanged.Connect([&](int row, int) { heard.push_back("b" + std::to_string(row)); });
    // Gives "a3" (1 + 2), then "b1"; after the disconnect, row 4 reaches only the second listener,
    // as "b4".
    rowChanged(1, 2);
    rowChanged.Disconnect(a);
    rowChanged(4, 0);
    EXPECT_EQ(heard, (std::vector<std::string>{"a3", "b1", "b4"}));
}
