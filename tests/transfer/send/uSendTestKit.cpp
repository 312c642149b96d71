/*
 * Plays the receiving end of the transfer protocol for tests: a background thread accepts loopback
 * connections one at a time, splits the stream into packets, records each and answers as the
 * script directs. Run owns a connection's lifetime and Serve its conversation; what they record is
 * shared with the test under FMutex, and FChanged wakes the waiting methods. TNotes applies the
 * same lock-and-wait pattern to callback codes. The remaining helpers provide a temporary machine
 * folder, whole-file reads and writes, repeatable content and hand-built little-endian fields.
 */
#include "tests/transfer/send/uSendTestKit.h"

#include "common/platform/uNet.h"
#include "common/platform/uPath.h"
#include "common/platform/uSocketIo.h"
#include "common/platform/uSystem.h"
#include "tests/support/uEnv.h"
#include "transfer/uProtocol.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace kastrel::test {

namespace {

// A partial send counts as failure, which makes Serve drop the connection.
bool SendBytes(TSocket fd, const std::string& s) {
    return SocketSend(fd, s.data(), s.size()) == static_cast<long long>(s.size());
}

// Bytes are widened to unsigned before shifting, so a high top byte cannot overflow a signed int.
// 05 00 00 00 gives 5 and ff ff ff ff gives -1.
std::int32_t Get32(const unsigned char* p) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
        static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}
std::int64_t Get64(const unsigned char* p) {
    std::uint64_t u = 0;
    // Runs from the last byte down, because the most significant byte comes last on the wire.
    for (int i = 7; i >= 0; --i) u = (u << 8) | p[i];
    return static_cast<std::int64_t>(u);
}

#ifdef _WIN32
constexpr int SHUT_SENDING = SD_SEND;
#else
constexpr int SHUT_SENDING = SHUT_WR;
#endif

// The explicit length 5 is required: the text contains zero bytes, and without it the string would
// stop at the first. The first byte is the command and the next four the total length, here the
// bare header.
const std::string KEEPALIVE = std::string("\x0a\x05\x00\x00\x00", 5);
const std::string END_REPLY = std::string("\x02\x05\x00\x00\x00", 5);

} // namespace

// Shifting the unsigned value gives negatives their two's complement bytes. 258 becomes 02 01 00
// 00.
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
    FListen = OpenSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port during bind itself; getsockname then reads back
    // which one it was.
    a.sin_port = 0;
    if (FListen == NO_SOCKET || ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(FListen, 8) != 0)
        throw std::runtime_error("recording server: cannot listen on 127.0.0.1");
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    // Started last, since Run uses FListen at once and the destructor relies on FPort.
    FThread = std::thread([this] { Run(); });
}

TRecordingServer::~TRecordingServer() {
    // FStop is set before Release so that a stalled Serve, once woken, sees it and returns instead
    // of reading on.
    FStop = true;
    Release();
    {
        std::lock_guard<std::mutex> lk(FMutex);
        // Makes a blocked receive in Serve return. FMutex keeps Run from closing this socket in
        // the meantime.
        if (FCurrentFd != NO_SOCKET) ShutdownSocket(FCurrentFd);
    }
    // A connection of its own wakes the accept, on either system.
    TSocket wake = OpenSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(FPort));
    (void)::connect(wake, reinterpret_cast<sockaddr*>(&a), sizeof a);
    FThread.join();
    CloseSocket(wake);
    CloseSocket(FListen);
}

// Serves one connection to its end before accepting the next, so a second client waits in the
// listen queue and packets of different connections never interleave in the record.
void TRecordingServer::Run() {
    while (!FStop) {
        TSocket fd = ::accept(FListen, nullptr, nullptr);
        if (fd == NO_SOCKET) continue;
        // Keeps the destructor's wake-up connection out of the connection counts.
        if (FStop) {
            CloseSocket(fd);
            return;
        }
        {
            std::lock_guard<std::mutex> lk(FMutex);
            ++FConnections;
            FCurrentFd = fd;
        }
        FChanged.notify_all();
        Serve(fd);
        {
            std::lock_guard<std::mutex> lk(FMutex);
            // Cleared before CloseSocket, so the destructor cannot shut down a number that is
            // already closed and perhaps reused.
            FCurrentFd = NO_SOCKET;
            ++FClosed;
        }
        CloseSocket(fd);
        FChanged.notify_all();
    }
}

void TRecordingServer::Serve(TSocket fd) {
    // These counters belong to one connection, so each new connection plays the script from its
    // start.
    int confirmed = 0;
    int dataCount = 0;
    int comparesOwed = 0;
    for (;;) {
        unsigned char head[5];
        if (!wire::RecvExact(fd, head, 5)) return;
        std::int32_t total = Get32(head + 1);
        // A length outside 5 to 1048576 ends the connection before it can size the body. A total
        // of 5 is a bare header with an empty body.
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
            // A path length that does not fit leaves the parsed fields at their defaults, but the
            // packet is still recorded with its raw bytes.
            if (l >= 0 && static_cast<std::size_t>(l) + 4 <= body.size()) {
                pk.path = body.substr(4, static_cast<std::size_t>(l));
                std::size_t pos = 4 + static_cast<std::size_t>(l);
                // After the path come an 8-byte offset and a 4-byte number. For the path "a.txt",
                // pos is 4 + 5 = 9, so the body must hold at least 21 bytes.
                if (pk.command == 1 && body.size() >= pos + 12) {
                    pk.offset = Get64(b + pos);
                    pk.single = Get32(b + pos + 8);
                } else if (pk.command == 0 && body.size() >= pos + 8) {
                    // substr stops at the end of the body, so a declared length larger than what
                    // arrived yields just the bytes present.
                    pk.data = body.substr(pos + 8, static_cast<std::size_t>(Get64(b + pos)));
                }
            }
        }
        // Tested after a packet is read but before it is recorded. With closeAfterConfirmed 1, the
        // first packet after the first reply ends the conversation and appears in neither
        // Packets() nor Raw(), nor does anything drained below.
        if (FScript.closeAfterConfirmed >= 0 && confirmed >= FScript.closeAfterConfirmed) {
            // An orderly end: closing with the client's later packets unread would reset the
            // connection, and a reset may discard replies the client has not read yet, so the
            // test could not tell which confirmations arrived. Read on until the client closes.
            ::shutdown(fd, SHUT_SENDING);
            char sink[65536];
            for (;;) {
                if (WaitSocketReadable(fd, 10000) <= 0 || SocketRecv(fd, sink, sizeof sink) <= 0) return;
            }
        }
        {
            // Recording comes before any reply, so once the client has an answer, the packet that
            // caused it is already in Packets().
            std::lock_guard<std::mutex> lk(FMutex);
            FPackets.push_back(pk);
            FRaw += pk.raw;
        }
        FChanged.notify_all();
        // The length byte 0x0d is 13: the 5-byte header plus the 8-byte size.
        const std::string compareReply = std::string("\x03\x0d\x00\x00\x00", 5) + Le64(FScript.compareSize);
        if (pk.command == 3) {
            if (!FScript.answerCompare) {
                // silent: the client must give up waiting for it
            } else if (FScript.compareReplyWithEnd)
                ++comparesOwed;
            else if (!SendBytes(fd, compareReply))
                return;
        } else if (pk.command == 2) {
            // Held compare replies go out first, ahead of the keep-alives and the reply to the end
            // of the file.
            for (; comparesOwed > 0; --comparesOwed)
                if (!SendBytes(fd, compareReply)) return;
            for (int i = 0; i < FScript.keepAlivesBeforeReply; ++i)
                if (!SendBytes(fd, KEEPALIVE)) return;
            if (!SendBytes(fd, FScript.replyToEnd ? END_REPLY : KEEPALIVE)) return;
            // Counts answered ends even when the answer was only a keep-alive, so
            // closeAfterConfirmed also works with replyToEnd false.
            ++confirmed;
        } else if (pk.command == 0) {
            ++dataCount;
            // dataCount is at least 1 here, so the default -1 never matches. The packet that
            // triggers the close has already been recorded.
            if (dataCount == FScript.closeAfterData) return;
            // With a value of 3, keep-alives follow data packets 3, 6, 9 and so on. The test for a
            // positive value also prevents a division by zero.
            if (FScript.keepAliveEveryData > 0 && dataCount % FScript.keepAliveEveryData == 0 &&
                !SendBytes(fd, KEEPALIVE))
                return;
            if (dataCount == FScript.stallAfterData) {
                std::unique_lock<std::mutex> lk(FMutex);
                // Waiting gives up the mutex, so the test can still inspect packets while this
                // connection reads nothing and the client's sends back up.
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
// pred must work on the vector it is given: calling Packets() or Raw() from it would lock FMutex a
// second time on the same thread. It is checked before the first wait, so packets already recorded
// count.
bool TRecordingServer::WaitFor(const std::function<bool(const std::vector<TPacket>&)>& pred,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(FMutex);
    return FChanged.wait_for(lk, timeout, [&] { return pred(FPackets); });
}
// count is a total since construction, not a number of further closings.
bool TRecordingServer::WaitClosed(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(FMutex);
    return FChanged.wait_for(lk, timeout, [&] { return FClosed >= count; });
}
void TRecordingServer::Release() {
    {
        std::lock_guard<std::mutex> lk(FMutex);
        // Never reset, so a stall reached after this call, even on a later connection, passes
        // straight through.
        FReleased = true;
    }
    FChanged.notify_all();
}

// The callback from Fn() holds a plain pointer to this object, so the TNotes must outlive whatever
// may still call it.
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
    // Never the name of an earlier run: on Windows the resume store of a machine dir lives in
    // the registry, which outlives the folder (and Wine reuses process ids).
    FPath = std::filesystem::temp_directory_path() / ("kastrel-" + tag + "-" + std::to_string(ProcessId()) +
                                                      "-" + std::to_string(std::random_device{}()));
    std::filesystem::remove_all(FPath);
    std::filesystem::create_directories(FPath / "machine");
    // The variable is process-wide: with two of these objects alive the later one's folder is in
    // effect, and the destructor does not restore the old value. Construct this before the code
    // that reads it.
    testing::SetEnv("KASTREL_MACHINE_DIR", Utf8Of(FPath / "machine").c_str());
}
TTempDir::~TTempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(FPath, ec);
}

// Creates missing parent folders and replaces existing content. Binary mode stops Windows from
// translating line ends, which would change the byte counts.
void WriteBytes(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
// A file that cannot be opened reads as an empty string, so it looks the same as an empty file.
std::string ReadBytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
// Steps a 32-bit generator that wraps on overflow and takes its top byte, as the low bits repeat
// soonest. Seed 0 starts x at 1, the first step gives 1015568748, and the first byte is 0x3c. For
// one seed, a shorter result is a prefix of a longer one.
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
