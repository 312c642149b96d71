/*
 * Receives UDP datagrams on a thread of its own and passes the accepted ones to a callback as
 * text. Bind opens the socket, creates the wake socket and starts the thread; Run then waits on
 * both, so Stop can end a wait at once. A datagram must pass the length check, the allow list and
 * the code page conversion, in that order, and a failure at one of them is reported through the
 * drop summary.
 */
#include "client/intake/uUdpIntake.h"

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

bool TUdpIntake::Bind(int port, bool quiet) {
    // Ends an earlier binding first: assigning to FThread while it is still joinable would
    // terminate the program.
    Stop();
    auto fail = [&](TSocket s) {
        // Read before logging and closing, since either may overwrite the socket error.
        const int e = LastSocketError();
        if (!quiet) WriteLog("UDP port " + std::to_string(port) + " not bound: " + std::strerror(e));
        if (s != NO_SOCKET) CloseSocket(s);
        FWake.reset();
        return false;
    };
    TSocket s = OpenSocket(AF_INET, SOCK_DGRAM, 0);
    if (s == NO_SOCKET) return fail(s);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(s);
    FWake = std::make_unique<TWakeSocket>();
    if (!FWake->Ok()) return fail(s);
    // Asks the system for the bound address, because with port 0 the number is known only after
    // bind.
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    // Set before the thread starts, as Run reads FSocket without a lock.
    FSocket = s;
    FPort = ntohs(addr.sin_port);
    FStopping = false;
    FThread = std::thread([this] { Run(); });
    return true;
}

void TUdpIntake::Stop() {
    if (FThread.joinable()) {
        FStopping = true;
        // Without this the join could last until the current wait times out, up to 60 seconds.
        FWake->Wake();
        FThread.join();
        FDrops.Flush(true);
    }
    // Closed only after the join, so the receive thread never uses a closed or reused descriptor.
    if (FSocket != NO_SOCKET) CloseSocket(FSocket);
    FSocket = NO_SOCKET;
    FWake.reset();
    FPort = 0;
}

void TUdpIntake::Run() {
    // Large enough for any datagram, so that its length is known on every system.
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const TSocket sockets[2] = {FSocket, FWake->ReadEnd()};
        bool ready[2] = {false, false};
        // Wakes at least once an interval, so that due summaries are written.
        int n = WaitReadable(sockets, ready, 2,
                             static_cast<int>(std::min<unsigned long long>(FSummaryIntervalMs, 60000)));
        // Runs after every wait, before the checks that may leave or restart the loop.
        FDrops.Flush();
        if (n < 0) {
            const int e = LastSocketError();
            if (e == EINTR) continue;
            WriteLog(std::string("UDP receive stopped: ") + std::strerror(e));
            return;
        }
        if (ready[1] || FStopping) return;
        if (!ready[0]) continue;
        sockaddr_in from{};
        const long long got = ReceiveDatagram(FSocket, buf.data(), buf.size(), from);
        // A failed receive costs only this round; the loop goes on waiting.
        if (got < 0) continue;
        char ip[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        std::string sender = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
        // One line per sender and kind, then a summary: junk floods cost a line a minute.
        if (static_cast<unsigned long long>(got) > UDP_COMMAND_MAX) {
            FDrops.Report(std::string("long ") + ip,
                          "UDP command from " + sender + " dropped: " + std::to_string(got) +
                              " bytes, more than " + std::to_string(UDP_COMMAND_MAX));
            continue;
        }
        if (!FAllow.Allows(ip)) {
            FDrops.Report(std::string("refused ") + ip,
                          "UDP command refused, sender not in AllowFrom: " + sender);
            continue;
        }
        std::string text(buf.data(), static_cast<size_t>(got));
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
