/*
 * Starts a real receptrad process on loopback and puts a packet-aware proxy in front of it, so a
 * test can see what a sender transmits and break one connection at a chosen point. TReceptrad
 * writes the configuration, spawns the program and polls its upload port. TCuttingProxy accepts on
 * one thread and gives each connection a TLink with a thread per direction, both built on
 * ForEachPacket. Those threads share the records and the cut flag under FLock, and the query
 * methods return copies. Teardown stops accepting first, then shuts and joins the links.
 */
#include "tests/transfer/send/uReceptradKit.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/uInstallPaths.h"
#include "tests/support/uFreePort.h"
#include "tests/transfer/send/uSendTestKit.h"
#include "transfer/uProtocol.h"

// Handed to posix_spawn, so the child runs with the test's own environment, including variables
// set earlier by the test.
extern char** environ;

namespace fs = std::filesystem;

namespace kastrel::test {

namespace {

// The result is a candidate number, not a held port: nothing here keeps it bound until its user
// does. TCuttingProxy therefore binds in a retry loop.
int FreePort() {
    return kastrel::testing::FreeLoopbackPort();
}

// Probes by connecting and hanging up at once, so the listener sees a connection that carries no
// bytes. TReceptrad probes receptrad directly, so these attempts never use up a proxy connection
// number.
bool Accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Returns a connected socket the caller must close, or -1 with nothing left open. Close-on-exec
// matters because a spawned child holding a copy would keep the connection alive after it is
// closed here.
int ConnectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const unsigned char* p, std::size_t n) {
    while (n > 0) {
        // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a vanished
        // peer into a false result instead of a SIGPIPE that would kill the test process.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads fd until its peer ends the stream and hands each whole packet (its header, its first
// byte, its length) to onPacket in order. False, at once, when onPacket says to stop.
template <class F> bool ForEachPacket(int fd, F&& onPacket) {
    std::vector<unsigned char> buf;
    std::vector<unsigned char> chunk(64 << 10);
    for (;;) {
        ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        // A receive error counts as the end of the stream too, so a socket shut by Cut also
        // arrives here and gives true.
        if (n <= 0) return true;
        buf.insert(buf.end(), chunk.begin(), chunk.begin() + n);
        std::size_t pos = 0;
        while (buf.size() - pos >= wire::HEADER_SIZE) {
            wire::THeader h = wire::DecodeHeader(buf.data() + pos);
            const auto total = static_cast<std::size_t>(h.total);
            // A packet that has not fully arrived stays in buf until a later recv completes it. If
            // one read brings a packet and a half, the first is handed on and the half waits.
            if (total < wire::HEADER_SIZE || buf.size() - pos < total) break;
            if (!onPacket(h, buf.data() + pos, total)) return false;
            pos += total;
        }
        // Drops only the packets already handed on; the unfinished tail moves to the front, where
        // the next pass expects a header.
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
    }
}

} // namespace

std::string ReceptradPath() {
    const char* given = std::getenv("KASTREL_RECEPTRAD");
    // An empty variable counts as unset and falls through to the program beside the test.
    if (given != nullptr && given[0] != '\0') return given;
    return (fs::path(GetExePath()).parent_path() / "receptrad").string();
}

TReceptrad::TReceptrad(const fs::path& home, int codePage, const std::string& upload)
    : FHome(home), FPort(FreePort()) {
    fs::create_directories(home / "storage"); // a configured root must exist
    // The caller's upload text lands inside [Upload], before the next section header, so plain
    // lines extend that section. The file is complete before the process starts.
    WriteBytes(home / "Receptra.ini",
               "[Upload]\nPort=" + std::to_string(FPort) + "\n" + upload +
                   "\n[HttpServer]\nPort=" + std::to_string(FreePort()) +
                   "\n[Socket]\nNumber=4\n[Storage]\nRoot=" + (home / "storage").string() +
                   "\n[System]\nCodePage=" + std::to_string(codePage) + "\n");
    std::string exe = ReceptradPath();
    // Without the program the object still constructs, but Ready() stays false and there is no
    // process to stop.
    if (!fs::exists(exe)) return;
    std::string homeArg = home.string();
    char* argv[] = {exe.data(), const_cast<char*>("--home"), homeArg.data(), nullptr};
    // posix_spawn reports failure by its return value. FPid goes back to -1 so neither the loop
    // nor the destructor acts on a meaningless id.
    if (::posix_spawn(&FPid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) FPid = -1;
    // Wait for the upload port, bounded; give up early if the server died.
    for (int i = 0; i < 1000 && FPid > 0; ++i) {
        if (Accepts(FPort)) {
            FReady = true;
            break;
        }
        int status;
        // WNOHANG gives 0 while the child runs and its id once it has exited. The exit is then
        // collected, so FPid is cleared to keep the destructor from signalling an id the system
        // may reuse.
        if (::waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            break;
        }
        // 1000 rounds of 10 ms bound the wait at roughly ten seconds. After a timeout FPid stays
        // set, so the destructor still ends the process.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TReceptrad::~TReceptrad() {
    // The guard is essential: kill with -1 would signal every process the user may signal. The
    // blocking waitpid then collects the child, so it is gone before the caller removes its
    // folder.
    if (FPid > 0) {
        ::kill(FPid, SIGTERM);
        int status;
        ::waitpid(FPid, &status, 0);
    }
}

// ---------------------------------------------------------------------------------------

struct TCuttingProxy::TLink {
    int client = -1, server = -1;
    std::thread up, down;
    // Shuts the sockets without closing them, which wakes threads blocked in recv or send while
    // the descriptor numbers stay reserved.
    void Cut() {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
    }
    ~TLink() {
        // The order matters: shutting unblocks both threads, joining waits for them, and only then
        // are the descriptors closed, so no thread can touch a reused number.
        Cut();
        if (up.joinable()) up.join();
        if (down.joinable()) down.join();
        ::close(client);
        if (server >= 0) ::close(server);
    }
};

TCuttingProxy::TCuttingProxy(int target, int cutConnection, int cutAfterStarts, long long cutAfterBytes)
    : FTarget(target), FCutConnection(cutConnection), FCutAfter(cutAfterStarts),
      FCutAfterBytes(cutAfterBytes) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 20; ++attempt) {
        FPort = FreePort();
        a.sin_port = htons(static_cast<std::uint16_t>(FPort));
        if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    }
    ::listen(FListen, 64);
    FAccept = std::thread([this] { AcceptLoop(); });
}

TCuttingProxy::~TCuttingProxy() {
    // The accept thread is joined before FLinks is taken, so no link can be added after the swap.
    FStop = true;
    ::shutdown(FListen, SHUT_RDWR);
    if (FAccept.joinable()) FAccept.join();
    ::close(FListen);
    // The links' threads take the lock as they go: they are joined without it.
    std::vector<std::unique_ptr<TLink>> links;
    {
        std::lock_guard<std::mutex> lk(FLock);
        links.swap(FLinks);
    }
    links.clear();
}

void TCuttingProxy::AcceptLoop() {
    for (int number = 1; !FStop; ++number) {
        pollfd p{FListen, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            // Cancels the loop's increment when a poll times out, so numbers count accepted
            // connections only. The 100 ms timeout also lets the loop notice FStop.
            --number;
            continue;
        }
        int c = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        auto link = std::make_unique<TLink>();
        link->client = c;
        link->server = ConnectTo(FTarget);
        // The threads keep this raw pointer. It stays valid when FLinks grows, because only the
        // unique_ptr moves, not the TLink.
        TLink* l = link.get();
        std::lock_guard<std::mutex> lk(FLock);
        FLinks.push_back(std::move(link));
        // With the target unreachable the client is hung up on, but the link keeps its number and
        // still counts in Connections().
        if (l->server < 0) {
            l->Cut();
            continue;
        }
        l->up = std::thread([this, l, number] { Upstream(l, number); });
        l->down = std::thread([this, l, number] { Downstream(l, number); });
        FChanged.notify_all();
    }
}

// Sender to server, packet by packet: a cut packet never reaches the server.
void TCuttingProxy::Upstream(TLink* link, int number) {
    int starts = 0;
    long long forwarded = 0;
    const bool ended = ForEachPacket(
        link->client, [&](const wire::THeader& h, const unsigned char* packet, std::size_t total) {
            // With cutAfterStarts 2, two starts pass and the third triggers the cut. With
            // cutAfterBytes 1000 and 900 forwarded, a 100-byte packet still passes, since 1000 is
            // not over the limit, and the next packet is cut.
            const bool cutHere =
                number == FCutConnection &&
                (FCutAfterBytes >= 0 ? forwarded + static_cast<long long>(total) > FCutAfterBytes
                                     : h.command == wire::CMD_START_WRITE && starts == FCutAfter);
            if (cutHere) {
                // The lock is held across Cut, so a WaitCut that returns true finds both sockets
                // already shut.
                std::lock_guard<std::mutex> lk(FLock);
                FCut = true;
                FChanged.notify_all();
                link->Cut();
                return false;
            }
            if (h.command == wire::CMD_START_WRITE) {
                ++starts;
                std::string path;
                std::int64_t offset = 0;
                std::int32_t single = 0;
                // Recorded before forwarding, so a file's start is listed before its confirmation
                // can be counted. A start that does not parse is still forwarded and still counts
                // in starts.
                if (wire::ParseStartWrite(packet + wire::HEADER_SIZE, total - wire::HEADER_SIZE, path, offset,
                                          single)) {
                    std::lock_guard<std::mutex> lk(FLock);
                    FStarted.push_back(path);
                    FByConnection[number].started.push_back(path);
                    FByConnection[number].offsets.push_back(offset);
                }
            }
            if (!SendAll(link->server, packet, total)) return false;
            forwarded += static_cast<long long>(total);
            return true;
        });
    if (ended) ::shutdown(link->server, SHUT_WR); // the sender's end reaches the server
}

// Server to sender: forwarded as it comes, with the confirmations counted packet by packet.
void TCuttingProxy::Downstream(TLink* link, int number) {
    const bool ended = ForEachPacket(
        link->server, [&](const wire::THeader& h, const unsigned char* packet, std::size_t total) {
            if (!SendAll(link->client, packet, total)) return false;
            // Counted only after the whole confirmation has been handed to the client's socket.
            if (h.command == wire::CMD_END_WRITE) {
                std::lock_guard<std::mutex> lk(FLock);
                ++FByConnection[number].confirmed;
            }
            return true;
        });
    // Passes on only the server's end of stream; the sender can still transmit in the other
    // direction.
    if (ended) ::shutdown(link->client, SHUT_WR);
}

// A connection gets an entry with its first recorded start or confirmation, so one that carried
// neither is absent from the map.
std::map<int, TCuttingProxy::TLinkFiles> TCuttingProxy::ByConnection() const {
    std::lock_guard<std::mutex> lk(FLock);
    return FByConnection;
}

// Finished links stay in FLinks until destruction, so this is the total accepted so far, not the
// number now open.
int TCuttingProxy::Connections() const {
    std::lock_guard<std::mutex> lk(FLock);
    return static_cast<int>(FLinks.size());
}

std::vector<std::string> TCuttingProxy::Started() const {
    std::lock_guard<std::mutex> lk(FLock);
    return FStarted;
}

// FCut is never reset, so a call made after the cut returns true at once; otherwise the result is
// false when the timeout runs out.
bool TCuttingProxy::WaitCut(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(FLock);
    return FChanged.wait_for(lk, timeout, [this] { return FCut; });
}

} // namespace kastrel::test
