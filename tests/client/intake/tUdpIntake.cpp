/*
 * Sends real datagrams over loopback to a UDP intake and checks which come out as commands and
 * which leave only a log line. Each test binds to port 0, sends to the port the system chose, then
 * polls with WaitFor, because datagrams are handled on another thread. Accepted commands reach a
 * TReceived through the intake's callback; refusals are read from the TTempHome's log.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "client/intake/uCommandDispatcher.h"
#include "client/intake/uUdpIntake.h"
#include "tests/client/intake/uIntakeTestKit.h"

using namespace kastrel;
using namespace kastrel::client;
using namespace kastrel::client::test;

namespace {

void SendDatagram(int port, const std::string& data) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(s);
}

// Collects commands on the intake's thread while the test polls Size(), hence the lock in both.
// Declare it before the intake, so that it outlives the callback that refers to it.
struct TReceived {
    std::mutex mutex;
    std::vector<std::string> commands;
    void Add(const std::string& c) {
        std::lock_guard lock(mutex);
        commands.push_back(c);
    }
    size_t Size() {
        std::lock_guard lock(mutex);
        return commands.size();
    }
};

} // namespace

TEST(UdpIntake, DatagramAddsTheSameTaskAsTheCommandLine) {
    TTempHome home("udp");
    std::vector<std::string> trace;
    std::mutex traceMutex;
    SetTraceSink([&](const std::string& l) {
        std::lock_guard lock(traceMutex);
        trace.push_back(l);
    });
    TReceived got;
    TUdpIntake udp(TAllowList(), 65001, [&](const std::string& c) { got.Add(c); });
    ASSERT_TRUE(udp.Bind(0));
    const std::string command = "RoomName=R 1&IP=10.0.0.2&Port=80&Path=/rec/课程&ArrangeDate=2026-12-18";
    SendDatagram(udp.Port(), command);
    ASSERT_TRUE(WaitFor([&] { return got.Size() == 1; }));

    TFakeHost viaUdp, viaArgument;
    viaUdp.trustedList = viaArgument.trustedList = "10.0.0.2";
    TCommandDispatcher(viaUdp, "/p/").HandleCommand(got.commands[0]);
    TCommandDispatcher(viaArgument, "/p/").HandleCommand(command);
    EXPECT_EQ(viaUdp.tasks, viaArgument.tasks);
    // The comparison above would also hold if both hosts had refused the command and stayed empty;
    // this one demands exactly one task with the unchanged text.
    EXPECT_EQ(viaUdp.tasks, std::vector<std::string>{command});
    std::lock_guard lock(traceMutex);
    // The wait covered only the callback, so the trace line has to be written before the callback
    // runs.
    EXPECT_EQ(trace.back(), "Upload=============UDPCMD===============" + command);
}

TEST(UdpIntake, OversizeAndForeignDatagramsAreDroppedAndLogged) {
    TTempHome home("udp");
    TReceived got;
    {
        TUdpIntake udp(TAllowList(), 65001, [&](const std::string& c) { got.Add(c); });
        ASSERT_TRUE(udp.Bind(0));
        SendDatagram(udp.Port(), std::string(UDP_COMMAND_MAX + 1, 'x')); // would be cut: never run
        SendDatagram(udp.Port(), std::string(UDP_COMMAND_MAX, 'y'));     // exactly fits
        ASSERT_TRUE(WaitFor([&] { return got.Size() == 1; }));
        EXPECT_EQ(got.commands[0], std::string(UDP_COMMAND_MAX, 'y'));
        EXPECT_NE(home.LogText().find("dropped: 2049 bytes, more than 2048"), std::string::npos);
    }
    {
        TUdpIntake udp(TAllowList("192.168.0.0/16"), 65001, [&](const std::string& c) { got.Add(c); });
        ASSERT_TRUE(udp.Bind(0));
        SendDatagram(udp.Port(), "Path=/x");
        ASSERT_TRUE(WaitFor([&] { return home.LogText().find("UDP command refused") != std::string::npos; }));
        // The one command is still the 'y' string from the first block, as both intakes share got.
        EXPECT_EQ(got.Size(), 1u);
    }
}

TEST(UdpIntake, Gbk936DatagramBecomesUtf8) {
    TTempHome home("udp");
    TReceived got;
    TUdpIntake udp(TAllowList(), 936, [&](const std::string& c) { got.Add(c); });
    ASSERT_TRUE(udp.Bind(0));
    SendDatagram(udp.Port(), "Path=/\xBF\xCE"); // "课" in GBK
    ASSERT_TRUE(WaitFor([&] { return got.Size() == 1; }));
    // The two GBK bytes BF CE become the three UTF-8 bytes E8 AF BE; the ASCII part stays as it
    // is.
    EXPECT_EQ(got.commands[0], "Path=/课");
}

TEST(UdpIntake, AFloodOfRefusedDatagramsIsOneLineAndASummary) {
    TTempHome home("udp");
    TReceived got;
    TUdpIntake udp(
        TAllowList("192.168.0.0/16"), 65001, [&](const std::string& c) { got.Add(c); }, 300);
    ASSERT_TRUE(udp.Bind(0));
    // 50 refusals give one full line and a summary of 49; the 5 oversize ones below give one line
    // and a summary of 4, as the two kinds are counted apart.
    for (int i = 0; i < 50; ++i) SendDatagram(udp.Port(), "junk");
    for (int i = 0; i < 5; ++i) SendDatagram(udp.Port(), std::string(UDP_COMMAND_MAX + 1, 'x'));
    auto count = [&](const std::string& part) {
        std::string log = home.LogText();
        int n = 0;
        for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
        return n;
    };
    // One line per sender and kind, then one summary that counts every other datagram.
    ASSERT_TRUE(WaitFor([&] {
        // Exact counts, not minimums: a surplus line keeps the condition false until the wait
        // times out, and the log is then printed.
        return count("AllowFrom: 127.0.0.1:") == 2 && count(" ... 49 more in the last 1 s") == 1 &&
               count("more than 2048 ... 4 more in the last 1 s") == 1;
    })) << home.LogText();
    EXPECT_EQ(count("more than 2048"), 2);
    EXPECT_EQ(got.Size(), 0u);
}
