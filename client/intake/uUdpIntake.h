#pragma once
// The client's UDP command port: one datagram of at most 2048 bytes is one command string.
// The receive thread hands each accepted command on; no reply is sent.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/platform/uDatagram.h"
#include "common/uAllowFrom.h"
#include "common/uLogSummary.h"

namespace kastrel::client {

constexpr size_t UDP_COMMAND_MAX = 2048;

class TUdpIntake {
public:
    // onCommand runs on the receive thread with the command text (UTF-8); the owner posts it
    // to the main thread.
    // Repeated drop and refusal lines of one sender are summarised every summaryIntervalMs.
    TUdpIntake(const TAllowList& allow, int codePage, std::function<void(const std::string&)> onCommand,
               unsigned long long summaryIntervalMs = 60000);
    ~TUdpIntake(); // stops

    // Binds all local IPv4 addresses on the port (0: a free one) and starts receiving. False,
    // with a log line naming the port and the error, when it cannot be bound.
    bool Bind(int port, bool quiet = false); // quiet: a retry, which logs no failure
    void Stop();
    int Port() const { return FPort; }

private:
    void Run();

    TAllowList FAllow;
    int FCodePage;
    std::function<void(const std::string&)> FOnCommand;
    unsigned long long FSummaryIntervalMs;
    TLogSummary FDrops;
    TSocket FSocket = NO_SOCKET;
    std::unique_ptr<TWakeSocket> FWake;
    std::atomic<bool> FStopping{false};
    int FPort = 0;
    std::thread FThread;
};

} // namespace kastrel::client
