// The UDP command port on Windows: a datagram becomes a command, one longer than the limit is
// dropped with its real length (Winsock reports none for a cut datagram), and stopping wakes
// the receive thread at once through its loopback wake sockets.
#include "client/intake/uUdpIntake.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/platform/uPath.h"
#include "common/uCodePage.h"
#include "common/uLog.h"
#include "tests/support/uWinEnv.h"

using namespace kastrel;
using namespace kastrel::client;
using kastrel::testing::TOwnMachineDir;

namespace {

void SendDatagram(int port, const std::string& data) {
    TSocket s = OpenSocket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(s, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    CloseSocket(s);
}

bool WaitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

TEST(WindowsUdpIntake, CommandsArriveLongOnesAreDroppedWithTheirLengthAndStopIsPrompt) {
    TOwnMachineDir machine("udp");
    TLog log(Utf8Of(machine.Dir()), "Dispatra_");
    InstallLogging(&log, nullptr, "Dispatra:");
    std::mutex m;
    std::vector<std::string> got;
    {
        TUdpIntake udp(TAllowList("127.0.0.0/8"), CP_UTF8_DEFAULT, [&](const std::string& c) {
            std::lock_guard lock(m);
            got.push_back(c);
        });
        ASSERT_TRUE(udp.Bind(0));
        const int port = udp.Port();
        ASSERT_NE(port, 0);
        SendDatagram(port, std::string(3000, 'x'));
        SendDatagram(port, "RoomName=课&Path=C:\\课程");
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard lock(m);
            return !got.empty();
        }));
        const auto before = std::chrono::steady_clock::now();
        udp.Stop(); // the thread waits up to a minute for datagrams: the wake ends that wait
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
        EXPECT_EQ(udp.Port(), 0);
    }
    InstallLogging(nullptr, nullptr, "Dispatra:");
    EXPECT_EQ(got, std::vector<std::string>{"RoomName=课&Path=C:\\课程"});
    std::ifstream in(PathOf(log.TodayFile()), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("dropped: 3000 bytes, more than 2048"), std::string::npos) << text.str();
}
