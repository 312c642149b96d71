#include "client/intake/uUdpIntake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/uCodePage.h"
#include "common/uLog.h"
#include "common/uLogText.h"

namespace kastrel::client {

TUdpIntake::TUdpIntake(const TAllowList& allow, int codePage,
                       std::function<void(const std::string&)> onCommand,
                       unsigned long long summaryIntervalMs)
    : FAllow(allow), FCodePage(codePage), FOnCommand(std::move(onCommand)),
      FSummaryIntervalMs(summaryIntervalMs),
      FDrops([](const std::string& line) { WriteLog(line); }, summaryIntervalMs) {}

TUdpIntake::~TUdpIntake() {
    Stop();
}

bool TUdpIntake::Bind(int port) {
    Stop();
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        WriteLog("UDP port " + std::to_string(port) + " not bound: " + std::strerror(errno));
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::pipe2(FWake, O_CLOEXEC) != 0) {
        WriteLog("UDP port " + std::to_string(port) + " not bound: " + std::strerror(errno));
        ::close(s);
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    FSocket = s;
    FPort = ntohs(addr.sin_port);
    FThread = std::thread([this] { Run(); });
    return true;
}

void TUdpIntake::Stop() {
    if (FThread.joinable()) {
        char b = 0;
        [[maybe_unused]] ssize_t n = ::write(FWake[1], &b, 1);
        FThread.join();
        FDrops.Flush(true);
    }
    for (int* fd : {&FSocket, &FWake[0], &FWake[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    FPort = 0;
}

void TUdpIntake::Run() {
    std::vector<char> buf(UDP_COMMAND_MAX + 1);
    for (;;) {
        pollfd fds[2] = {{FSocket, POLLIN, 0}, {FWake[0], POLLIN, 0}};
        // Wakes at least once an interval, so that due summaries are written.
        int ready = ::poll(fds, 2, static_cast<int>(std::min<unsigned long long>(FSummaryIntervalMs, 60000)));
        FDrops.Flush();
        if (ready < 0) {
            if (errno == EINTR) continue;
            WriteLog(std::string("UDP receive stopped: ") + std::strerror(errno));
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // MSG_TRUNC reports the datagram's real length, so a cut one is recognised.
        ssize_t n = ::recvfrom(FSocket, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                               &fromLen);
        if (n < 0) continue;
        char ip[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        std::string sender = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
        // One line per sender and kind, then a summary: junk floods cost a line a minute.
        if (static_cast<size_t>(n) > UDP_COMMAND_MAX) {
            FDrops.Report(std::string("long ") + ip,
                          "UDP command from " + sender + " dropped: " + std::to_string(n) +
                              " bytes, more than " + std::to_string(UDP_COMMAND_MAX));
            continue;
        }
        if (!FAllow.Allows(ip)) {
            FDrops.Report(std::string("refused ") + ip,
                          "UDP command refused, sender not in AllowFrom: " + sender);
            continue;
        }
        std::string text(buf.data(), static_cast<size_t>(n));
        try {
            if (FCodePage != CP_UTF8_DEFAULT) text = CodePageToUtf8(text, FCodePage);
        } catch (const std::exception& e) {
            FDrops.Report(std::string("unreadable ") + ip,
                          "UDP command from " + sender + " dropped: " + e.what());
            continue;
        }
        RawTrace("Upload=============UDPCMD===============" + LogText(text));
        FOnCommand(text);
    }
}

} // namespace kastrel::client
