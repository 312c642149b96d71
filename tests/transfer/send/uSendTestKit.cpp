#include "tests/transfer/send/uSendTestKit.h"

#include "transfer/uProtocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kastrel::test {

namespace {

bool SendBytes(int fd, const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

std::int32_t Get32(const unsigned char* p) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
        static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}
std::int64_t Get64(const unsigned char* p) {
    std::uint64_t u = 0;
    for (int i = 7; i >= 0; --i) u = (u << 8) | p[i];
    return static_cast<std::int64_t>(u);
}

const std::string KEEPALIVE = std::string("\x0a\x05\x00\x00\x00", 5);
const std::string END_REPLY = std::string("\x02\x05\x00\x00\x00", 5);

} // namespace

std::string Le32(std::int32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xff);
    return s;
}
std::string Le64(std::int64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i) s += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff);
    return s;
}

TRecordingServer::TRecordingServer(TServerScript script) : FScript(script) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(FListen, 8) != 0)
        throw std::runtime_error("recording server: cannot listen on 127.0.0.1");
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    if (::pipe2(FWakePipe, O_CLOEXEC) != 0) throw std::runtime_error("recording server: no pipe");
    FThread = std::thread([this] { Run(); });
}

TRecordingServer::~TRecordingServer() {
    FStop = true;
    Release();
    {
        std::lock_guard<std::mutex> lk(FMutex);
        if (FCurrentFd >= 0) ::shutdown(FCurrentFd, SHUT_RDWR);
    }
    (void)!::write(FWakePipe[1], "x", 1);
    FThread.join();
    ::close(FListen);
    ::close(FWakePipe[0]);
    ::close(FWakePipe[1]);
}

void TRecordingServer::Run() {
    while (!FStop) {
        pollfd p[2] = {{FListen, POLLIN, 0}, {FWakePipe[0], POLLIN, 0}};
        if (::poll(p, 2, -1) <= 0) continue;
        if (p[1].revents) return;
        int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard<std::mutex> lk(FMutex);
            ++FConnections;
            FCurrentFd = fd;
        }
        FChanged.notify_all();
        Serve(fd);
        {
            std::lock_guard<std::mutex> lk(FMutex);
            FCurrentFd = -1;
            ++FClosed;
        }
        ::close(fd);
        FChanged.notify_all();
    }
}

void TRecordingServer::Serve(int fd) {
    int confirmed = 0;
    int dataCount = 0;
    int comparesOwed = 0;
    for (;;) {
        unsigned char head[5];
        if (!wire::RecvExact(fd, head, 5)) return;
        std::int32_t total = Get32(head + 1);
        if (total < 5 || total > (1 << 20)) return;
        std::string body(static_cast<std::size_t>(total) - 5, '\0');
        if (!body.empty() && !wire::RecvExact(fd, body.data(), body.size())) return;
        TPacket pk;
        pk.command = head[0];
        pk.raw.assign(reinterpret_cast<char*>(head), 5);
        pk.raw += body;
        const auto* b = reinterpret_cast<const unsigned char*>(body.data());
        if (pk.command != 2 && body.size() >= 4) {
            std::int32_t l = Get32(b);
            if (l >= 0 && static_cast<std::size_t>(l) + 4 <= body.size()) {
                pk.path = body.substr(4, static_cast<std::size_t>(l));
                std::size_t pos = 4 + static_cast<std::size_t>(l);
                if (pk.command == 1 && body.size() >= pos + 12) {
                    pk.offset = Get64(b + pos);
                    pk.single = Get32(b + pos + 8);
                } else if (pk.command == 0 && body.size() >= pos + 8) {
                    pk.data = body.substr(pos + 8, static_cast<std::size_t>(Get64(b + pos)));
                }
            }
        }
        if (FScript.closeAfterConfirmed >= 0 && confirmed >= FScript.closeAfterConfirmed) {
            // An orderly end: closing with the client's later packets unread would reset the
            // connection, and a reset may discard replies the client has not read yet, so the
            // test could not tell which confirmations arrived. Read on until the client closes.
            ::shutdown(fd, SHUT_WR);
            char sink[65536];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 10000) <= 0 || ::recv(fd, sink, sizeof sink, 0) <= 0) return;
            }
        }
        {
            std::lock_guard<std::mutex> lk(FMutex);
            FPackets.push_back(pk);
            FRaw += pk.raw;
        }
        FChanged.notify_all();
        const std::string compareReply = std::string("\x03\x0d\x00\x00\x00", 5) + Le64(FScript.compareSize);
        if (pk.command == 3) {
            if (!FScript.answerCompare) {
                // silent: the client must give up waiting for it
            } else if (FScript.compareReplyWithEnd)
                ++comparesOwed;
            else if (!SendBytes(fd, compareReply))
                return;
        } else if (pk.command == 2) {
            for (; comparesOwed > 0; --comparesOwed)
                if (!SendBytes(fd, compareReply)) return;
            for (int i = 0; i < FScript.keepAlivesBeforeReply; ++i)
                if (!SendBytes(fd, KEEPALIVE)) return;
            if (!SendBytes(fd, FScript.replyToEnd ? END_REPLY : KEEPALIVE)) return;
            ++confirmed;
        } else if (pk.command == 0) {
            ++dataCount;
            if (dataCount == FScript.closeAfterData) return;
            if (FScript.keepAliveEveryData > 0 && dataCount % FScript.keepAliveEveryData == 0 &&
                !SendBytes(fd, KEEPALIVE))
                return;
            if (dataCount == FScript.stallAfterData) {
                std::unique_lock<std::mutex> lk(FMutex);
                FChanged.wait(lk, [this] { return FReleased; });
                if (FStop) return;
            }
        }
    }
}

std::vector<TPacket> TRecordingServer::Packets() const {
    std::lock_guard<std::mutex> lk(FMutex);
    return FPackets;
}
std::string TRecordingServer::Raw() const {
    std::lock_guard<std::mutex> lk(FMutex);
    return FRaw;
}
int TRecordingServer::Connections() const {
    std::lock_guard<std::mutex> lk(FMutex);
    return FConnections;
}
int TRecordingServer::ClosedConnections() const {
    std::lock_guard<std::mutex> lk(FMutex);
    return FClosed;
}
bool TRecordingServer::WaitFor(const std::function<bool(const std::vector<TPacket>&)>& pred,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(FMutex);
    return FChanged.wait_for(lk, timeout, [&] { return pred(FPackets); });
}
bool TRecordingServer::WaitClosed(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(FMutex);
    return FChanged.wait_for(lk, timeout, [&] { return FClosed >= count; });
}
void TRecordingServer::Release() {
    {
        std::lock_guard<std::mutex> lk(FMutex);
        FReleased = true;
    }
    FChanged.notify_all();
}

void TNotes::Push(int code) {
    {
        std::lock_guard<std::mutex> lk(FMutex);
        FCodes.push_back(code);
    }
    FCv.notify_all();
}
bool TNotes::WaitCount(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(FMutex);
    return FCv.wait_for(lk, timeout, [&] { return FCodes.size() >= n; });
}
std::vector<int> TNotes::Codes() const {
    std::lock_guard<std::mutex> lk(FMutex);
    return FCodes;
}

TTempDir::TTempDir(const std::string& tag) {
    FPath = std::filesystem::temp_directory_path() /
            ("kastrel-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    std::filesystem::remove_all(FPath);
    std::filesystem::create_directories(FPath / "machine");
    ::setenv("KASTREL_MACHINE_DIR", (FPath / "machine").c_str(), 1);
}
TTempDir::~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(FPath, ec);
}

void WriteBytes(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
std::string ReadBytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
std::string Pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

} // namespace kastrel::test
