/*
 * Opens the upload port and turns incoming connections into entries of the shared client list.
 * Start binds and listens, then creates the accept thread, whose constructor sets Execute running.
 * Execute takes one connection at a time past the allow list and the connection limits and hands
 * the admitted ones to FClients, from which the workers take them. Refused ones are closed,
 * counted in the stats and logged through a summary. Start and Stop share their state without a
 * lock, so callers must not run them at the same time.
 */
#include "transfer/recv/uSocketMgr.h"

#include "common/uLog.h"
#include "common/uPlatform.h"
#include "transfer/recv/uRecvTexts.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kastrel::server {

namespace {
// Text beyond 511 bytes is cut off. The arguments must match the placeholders in fmt, one of the
// fixed texts.
template <typename... Args> std::string Format(const char* fmt, Args... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}
} // namespace

TAcptThread::TAcptThread(int listenSocket, TClientManager& clients, const TRecvOptions& options,
                         TLogSummary& refusals)
    : FListen(listenSocket), FClients(clients), FOptions(options), FRefusals(refusals) {
    ProgramLog(texts::ACCEPT_BEGIN);
    // Started in the body, once every other member is set, because Execute reads them at once.
    FThread = std::thread([this] { Execute(); });
}

TAcptThread::~TAcptThread() {
    Terminate();
    if (FThread.joinable()) FThread.join();
    ProgramLog(texts::ACCEPT_END);
}

void TAcptThread::Execute() {
    int lastError = 0;
    try {
        // The wait for a connection is cut into steps so that the summaries of refusals that
        // stopped are written without a further refusal.
        const int step = static_cast<int>(std::clamp(FOptions.timing.logSummaryMs, 1u, 1000u));
        std::uint64_t flushed = TickMs();
        while (!FTerminated) {
            pollfd p{FListen, POLLIN, 0};
            // The default logSummaryMs of 60000 clamps to a step of 1000 ms, and 0 becomes 1, so a
            // pass without input sleeps instead of spinning.
            int ready = ::poll(&p, 1, step);
            // Done before the result of poll is looked at, so summaries are written even while
            // connections arrive without a pause.
            if (TickMs() - flushed >= static_cast<std::uint64_t>(step)) {
                FRefusals.Flush();
                flushed = TickMs();
            }
            if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
            sockaddr_in addr{};
            socklen_t len = sizeof addr;
            int fd = ::accept4(FListen, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
            if (fd < 0) {
                lastError = errno;
                // Stop sets the flag before it shuts the socket down, so the accept that fails
                // because of it ends the loop; other errors only skip this pass.
                if (FTerminated) break;
                // Out of descriptors or memory: give the system a moment instead of spinning.
                if (lastError == EMFILE || lastError == ENFILE || lastError == ENOBUFS || lastError == ENOMEM)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            char ip[INET_ADDRSTRLEN] = "";
            ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
            std::string peer = std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
            // Asked before the limits, so that an address outside the list cannot cause another
            // peer's connection to be closed for it.
            if (!FOptions.allowFrom.Allows(ip)) {
                ::close(fd);
                FOptions.stats->Refuse(ERecvRefusal::NotAllowed, peer, ip);
                // The key holds the address without the port: a peer that reconnects usually has a
                // new port, and its repeated lines would not be recognised as one.
                FRefusals.Report(std::string("allow ") + ip, "Connection from " + peer +
                                                                 " refused: not in AllowFrom (" +
                                                                 FOptions.allowFrom.Text() + ")");
                continue;
            }
            TClientManager::TAdmit admit = FClients.Admits(ip);
            if (admit != TClientManager::TAdmit::Yes) {
                // The connection idle longest makes room (of this address when the address is
                // full).
                const std::string address = ip;
                const std::uint64_t minIdle = FOptions.timing.roomMinIdleMs;
                std::string gone;
                std::uint64_t idle = 0;
                // Say one address has 64 connections open and the limit is 64: only its own may be
                // closed. When just the total is reached, the null pointer leaves the choice open
                // to all peers. With minIdle at 5000, a connection idle for 4000 ms stays and the
                // newcomer is refused. An idleMs of 0 turns this off too.
                if (FOptions.timing.idleMs > 0 &&
                    FClients.MakeRoom(FClients.PeerAtLimit(address) ? &address : nullptr, minIdle, gone,
                                      idle)) {
                    FRefusals.Report("room " + address, "Connection " + gone + " closed after " +
                                                            std::to_string(idle) +
                                                            " ms without a packet, to make room for " + peer);
                    // The first answer predates the freed place, so the limits are asked again;
                    // anything but Yes still ends in the refusal below.
                    admit = FClients.Admits(ip);
                }
            }
            if (admit != TClientManager::TAdmit::Yes) {
                ::close(fd);
                FOptions.stats->Refuse(admit == TClientManager::TAdmit::PeerFull ? ERecvRefusal::PeerLimit
                                                                                 : ERecvRefusal::TotalLimit,
                                       peer, ip);
                if (admit == TClientManager::TAdmit::PeerFull)
                    FRefusals.Report(std::string("peer ") + ip,
                                     std::string("Connection from ") + ip +
                                         " refused: " + std::to_string(FClients.MaxPerPeer()) +
                                         " connections from this address are open (MaxConnectionsPerPeer)");
                else
                    FRefusals.Report(std::string("total ") + ip,
                                     std::string("Connection from ") + ip +
                                         " refused: " + std::to_string(FClients.MaxTotal()) +
                                         " connections are open, as many as the upload port takes");
                continue;
            }
            auto client = std::make_unique<TClient>(fd, peer, TickMs());
            // The address and the accepted count come before Add: the move leaves client empty,
            // and a worker may then serve and even end the connection, which counts it as closed.
            client->FAddress = ip;
            FOptions.stats->accepted.Add();
            FClients.Add(std::move(client));
        }
    } catch (const std::exception& e) {
        // An exception that left the thread function would end the whole process. The number
        // logged is the errno of the last failed accept, 0 if none failed.
        ProgramLog(std::string(texts::ACCEPT_DIED) + std::to_string(lastError) + " " + e.what());
    }
}

// FOwnRefusals is declared before FRefusals and therefore built first, so the reference can bind
// to it. A summary passed in must outlive this object.
TSocketMgr::TSocketMgr(TClientManager& clients, const TRecvOptions& options, TLogSummary* refusals)
    : FClients(clients), FOptions(options),
      FOwnRefusals(refusals ? nullptr
                            : std::make_unique<TLogSummary>([](const std::string& line) { WriteLog(line); },
                                                            options.timing.logSummaryMs)),
      FRefusals(refusals ? *refusals : *FOwnRefusals) {}

int TSocketMgr::Start(int port) {
    if (FStarted) Stop();
    if (FSocket < 0) {
        FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (FSocket < 0) throw std::runtime_error(Format(texts::SOCKET_FAILED, errno));
        // Lets a restarted server take its port back from connections in TIME_WAIT; a port
        // that another program listens on still refuses the bind.
        int one = 1;
        ::setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // A bindAddress that is not dotted IPv4 text, a host name for example, does not fail the
    // start: the socket listens on every local interface.
    if (::inet_pton(AF_INET, FOptions.bindAddress.c_str(), &addr.sin_addr) != 1)
        addr.sin_addr.s_addr = INADDR_ANY;
    int r = ::bind(FSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (r != 0) {
        // Saved first, as close may overwrite errno. The -1 below makes the next Start create a
        // fresh socket.
        int e = errno;
        ::close(FSocket);
        FSocket = -1;
        WriteLog("bind " + FOptions.bindAddress + ":" + std::to_string(port) + ": errno " +
                 std::to_string(e));
        throw std::runtime_error(Format(texts::BIND_FAILED, port, r));
    }
    r = ::listen(FSocket, SOMAXCONN);
    if (r != 0) {
        WriteLog("listen on port " + std::to_string(port) + ": errno " + std::to_string(errno));
        throw std::runtime_error(Format(texts::LISTEN_FAILED, port, r));
    }
    // For port 0 the system picks the number, so it is read back from the socket.
    socklen_t len = sizeof addr;
    ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&addr), &len);
    FBoundPort = ntohs(addr.sin_port);
    FListening = true;
    FAcceptThread.reset();
    FAcceptThread = std::make_unique<TAcptThread>(FSocket, FClients, FOptions, FRefusals);
    FStarted = true;
    return 0;
}

// A second call, such as the destructor's after the engine's own, returns at once. FBoundPort
// keeps the last port.
void TSocketMgr::Stop() {
    if (!FStarted) return;
    if (FAcceptThread) FAcceptThread->Terminate();
    if (FSocket >= 0) ::shutdown(FSocket, SHUT_RDWR); // wakes the blocked accept
    // The thread is joined before the socket number is released, so it never accepts on a
    // reused number.
    FAcceptThread.reset();
    if (FSocket >= 0) ::close(FSocket);
    FSocket = -1;
    FListening = false;
    FStarted = false;
}

} // namespace kastrel::server
