/*
 * Serves a client connection packet by packet: HandleOne makes room, fills the buffer with a
 * header and then the whole packet, and acts on its command. Received bytes not yet handled lie in
 * FBuffer between FHead and FTail; data blocks stay in the buffer, queued, until FlushWrites puts
 * them in the file that the last start command opened. Flushing therefore comes before the buffer
 * is moved, before a wait for the peer, and before any command other than data. A false result
 * from HandleOne means that the connection cannot go on.
 */
#include "transfer/uPacketHandler.h"

#include "common/uCodePage.h"
#include "common/uLog.h"
#include "common/uPlatform.h"
#include "transfer/uProtocol.h"
#include "transfer/uRecvTexts.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kastrel::server {

namespace {

template <typename... Args> std::string Format(const char* fmt, Args... args) {
    // The first call only measures; the second writes the text, its closing zero falling on the
    // string's own terminator. A formatting error gives an empty string.
    int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt, args...);
    return out;
}

void LogAndTrace(const std::string& line) {
    WriteLog(line);
    DebugTrace(line);
}

} // namespace

// Callers may only test the result for n <= 0: after a partial first try it is SendAll's result
// for the rest. If 5 of 13 bytes went at once, SendAll gets the last 8. An error of the first try
// is not reported here, as SendAll then tries the whole reply again.
long TPacketHandler::Send(TClient& client, const std::string& bytes) {
    // A reply normally fits the socket at once; the gathered trace lines go first only when
    // the send would have to wait.
    ssize_t first = ::send(client.FSocket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (first == static_cast<ssize_t>(bytes.size())) return static_cast<long>(first);
    client.FlushTrace();
    std::size_t done = first > 0 ? static_cast<std::size_t>(first) : 0;
    long n = wire::SendAll(client.FSocket, bytes.data() + done, bytes.size() - done);
    if (n <= 0) DebugTrace(std::string(texts::SEND_FAILED) + std::to_string(n < 0 ? errno : 0));
    return n;
}

namespace {
// A busy connection's buffer: one receive takes about a megabyte, so its data goes to the
// file in writes of that size. A connection starts small and grows when a receive fills it.
constexpr std::size_t SMALL_BUFFER = 2 * wire::MAX_PACKET;
// The added packet length lets a packet that begins anywhere in the first megabyte arrive whole
// without moving data: MakeRoom accepts an FHead of up to 1048576 here.
constexpr std::size_t LARGE_BUFFER = (1 << 20) + wire::MAX_PACKET;
} // namespace

// Takes what the socket has without waiting for data. Above 0 is the number of bytes added, 0
// means nothing there or no room, -1 a closed or failed connection, and -2 a stop during the
// throttle's delay, with the bytes already in the buffer.
long TPacketHandler::TryRecv(TClient& client) {
    if (client.FRecvError != 0) return -1;
    if (client.FBuffer.empty()) client.FBuffer.resize(SMALL_BUFFER);
    std::size_t room = client.FBuffer.size() - client.FTail;
    if (room == 0) return 0; // MakeRoom makes room before the next packet
    for (;;) {
        ssize_t n = ::recv(client.FSocket, client.FBuffer.data() + client.FTail, room, MSG_DONTWAIT);
        if (n > 0) {
            client.FTail += static_cast<std::size_t>(n);
            std::int64_t delay =
                FThrottle.Add(static_cast<std::uint64_t>(n), FThrottle.Kbps() > 0 ? TickMs() : 0);
            if (delay > 0 && FStop.WaitMs(delay)) return -2;
            return static_cast<long>(n);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        // The end is remembered, with -1 for an orderly close, so that packets received before it
        // can still be handled and later calls fail without asking the socket.
        client.FRecvError = n < 0 ? errno : -1;
        return -1;
    }
}

bool TPacketHandler::HasInput(TClient& client) {
    if (client.Buffered() > 0 || client.FRecvError != 0) return true;
    // Nothing unhandled is left, so the whole buffer can be used again, unless queued writes still
    // need bytes in it.
    if (!client.WritesPending()) client.FHead = client.FTail = 0;
    // With no room TryRecv would return 0 whatever the socket holds, so the socket itself is
    // asked.
    if (!client.FBuffer.empty() && client.FTail == client.FBuffer.size()) {
        pollfd p{client.FSocket, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    return TryRecv(client) != 0;
}

bool TPacketHandler::MakeRoom(TClient& client) {
    std::size_t size = client.FBuffer.size();
    if (size >= client.FHead + wire::MAX_PACKET) return true;
    const bool filled = client.FTail == size;
    // The queued blocks point into FBuffer, so they must be written before the memmove or the
    // resize below disturbs their bytes.
    if (!FlushWrites(client)) return false;
    std::size_t left = client.Buffered();
    if (left > 0 && client.FHead > 0)
        std::memmove(client.FBuffer.data(), client.FBuffer.data() + client.FHead, left);
    client.FHead = 0;
    client.FTail = left;
    // The last receive filled the buffer: the peer sends faster than one small buffer holds.
    if (filled && size < LARGE_BUFFER) client.FBuffer.resize(LARGE_BUFFER);
    return true;
}

bool TPacketHandler::FlushWrites(TClient& client) {
    if (!client.WritesPending()) return true;
    long result = 0;
    std::string path;
    if (client.FlushWrites(result, path)) return true;
    std::string shown;
    // The path is in the client's code page; if it cannot be converted, its raw bytes are shown,
    // so that the write error is still logged.
    try {
        shown = CodePageToUtf8(path, FOptions.codePage);
    } catch (const std::exception&) {
        shown = path;
    }
    client.FlushTrace();
    LogAndTrace(Format(texts::FILE_WRITE_FAILED, static_cast<int>(result), shown.c_str()));
    return false;
}

// Receives until need bytes are buffered; need must not exceed MAX_PACKET, the room MakeRoom
// provides. Two clocks run, start for keep-alives and lastData for silence, and new data resets
// only lastData. Each call has its own, so header and body are timed apart.
bool TPacketHandler::Fill(TClient& client, std::size_t need) {
    const TRecvTiming& t = FOptions.timing;
    bool waiting = false; // the clocks start with the first wait
    std::uint64_t start = 0;
    std::uint64_t lastData = 0;
    bool afterKeepAlive = false;
    while (client.Buffered() < need) {
        long got = TryRecv(client);
        if (got > 0) {
            if (waiting) lastData = TickMs();
            continue;
        }
        if (got == -2) return false; // the engine is stopping
        if (got < 0) {
            WriteLog(texts::RECV_FAILED + std::to_string(client.FRecvError > 0 ? client.FRecvError : 0));
            return false;
        }
        // Nothing there: what was received goes to the file, and the trace out, before the wait.
        if (!FlushWrites(client)) return false;
        client.FlushTrace();
        std::uint64_t now = TickMs();
        if (!waiting) {
            waiting = true;
            start = lastData = now;
        }
        // Before the first keep-alive the wait goes in fixed steps; after it, straight to the
        // next keep-alive deadline: the keep-alives leave at the same moments as with 1 ms
        // steps, without waking a thousand times a second.
        long long wait = afterKeepAlive
                             ? static_cast<long long>(start + t.packetKeepAliveMs + t.laterStepMs) -
                                   static_cast<long long>(now)
                             : static_cast<long long>(t.firstStepMs);
        // The extra millisecond matches the strict comparison below: with lastData 1000 and a
        // time-out of 5000, a wake at 6000 would not count yet, while at 6001 the silence is 5001
        // and does. At 0 the limit is off.
        if (t.stallTimeoutMs > 0)
            wait = std::min(wait, static_cast<long long>(lastData + t.stallTimeoutMs + 1) -
                                      static_cast<long long>(now));
        // A deadline already past gives a negative number, which poll would take as a wait without
        // end.
        wait = std::clamp(wait, 0LL, 1000000000LL);
        pollfd p[2] = {{client.FSocket, POLLIN, 0}, {FStop.Fd(), POLLIN, 0}};
        int r = ::poll(p, 2, static_cast<int>(wait));
        if (r < 0) {
            if (errno == EINTR) continue;
            WriteLog(texts::RECV_WAIT_ERROR + std::to_string(errno));
            return false;
        }
        if (p[1].revents) return false; // the engine is stopping
        if (r == 0 || p[0].revents == 0) {
            now = TickMs();
            if (now - start > t.packetKeepAliveMs) {
                start = now;
                long n = Send(client, wire::EncodeKeepAlive());
                if (n <= 0) {
                    WriteLog(texts::RECV_KEEPALIVE_ERROR + std::to_string(n < 0 ? errno : 0));
                    DebugTrace(std::to_string(n));
                    return false;
                }
                afterKeepAlive = true;
            }
            if (t.stallTimeoutMs > 0 && now - lastData > t.stallTimeoutMs) {
                WriteLog("Connection " + client.FPeer + " silent for " + std::to_string(now - lastData) +
                         " ms in the middle of a packet (" + std::to_string(client.Buffered()) + " of " +
                         std::to_string(need) + " bytes): closed");
                return false;
            }
        }
    }
    return true;
}

bool TPacketHandler::HandleOne(TClient& client) {
    if (!MakeRoom(client)) return false;
    if (!Fill(client, wire::HEADER_SIZE)) {
        WriteLog(texts::HEADER_FAILED);
        return false;
    }
    wire::THeader h = wire::DecodeHeader(client.Head());
    // Checked before anything is received into the buffer: a peer must not make it grow
    // past the largest packet the protocol has.
    if (!wire::ValidTotal(h.total)) {
        WriteLog("Connection " + client.FPeer + ": packet of command " + std::to_string(h.command) +
                 " declares total length " + std::to_string(h.total) + ", outside 5.." +
                 std::to_string(wire::MAX_PACKET) + ": closed");
        return false;
    }
    auto total = static_cast<std::size_t>(h.total);
    if (!Fill(client, total)) {
        WriteLog(texts::BODY_FAILED);
        return false;
    }
    // For a total of 13 at FHead 0, the body starts at 5 and has 8 bytes, and FHead becomes 13.
    // The bytes stay in place for the rest of this call, so body remains usable although the
    // packet already counts as taken.
    std::size_t bodyAt = client.FHead + wire::HEADER_SIZE;
    std::size_t size = total - wire::HEADER_SIZE;
    client.FHead += total;
    client.Trace(std::to_string(h.command) + texts::COMMAND_MARK);
    const unsigned char* body = client.FBuffer.data() + bodyAt;
    if (h.command == wire::CMD_DATA) return WriteData(client, bodyAt, size);
    // Every other packet sees the data before it in the file.
    if (!FlushWrites(client)) return false;
    switch (h.command) {
    case wire::CMD_START_WRITE:
        return StartFile(client, body, size);
    case wire::CMD_END_WRITE:
        return EndFile(client);
    case wire::CMD_COMPARE:
        return Compare(client, body, size);
    default:
        return true; // read and dropped; the connection goes on
    }
}

bool TPacketHandler::MapPath(const TClient& client, const std::string& wirePath, std::string& shown,
                             std::string& native) {
    TPathMapping m;
    try {
        shown = CodePageToUtf8(wirePath, FOptions.codePage);
    } catch (const std::exception&) {
        shown.clear();
        // Bytes outside printable ASCII become question marks to keep the log line readable: 0x41
        // 0x0a is shown as "A?".
        for (unsigned char ch : wirePath) shown += ch >= 0x20 && ch < 0x7f ? static_cast<char>(ch) : '?';
        m.reason = "not valid in code page " + std::to_string(FOptions.codePage);
    }
    if (m.reason.empty()) {
        if (FOptions.mapPath)
            m = FOptions.mapPath(shown);
        else
            m.reason = "no storage root is configured";
    }
    if (!m.ok) {
        WriteLog("Refused path \"" + shown + "\" from " + client.FPeer + ": " + m.reason +
                 "; connection closed");
        return false;
    }
    native = m.native;
    return true;
}

bool TPacketHandler::StartFile(TClient& client, const unsigned char* body, std::size_t size) {
    // A file still open here got no end command: it is closed without a confirmation. HandleOne
    // has flushed its blocks before, so they cannot land in the new file.
    client.CloseFile();
    std::string path;
    std::int64_t offset = 0;
    std::int32_t single = 0;
    if (!wire::ParseStartWrite(body, size, path, offset, single)) {
        WriteLog("Connection " + client.FPeer +
                 ": CMD_START_WRITE whose path length does not fit its packet: closed");
        return false;
    }
    std::string shown, native;
    if (!MapPath(client, path, shown, native)) return false;
    auto openTarget = [&] {
        // Offset 0 creates or empties the file. Any other offset needs an existing file, and
        // writing goes on at its present end, found by the lseek below. O_NOFOLLOW makes the open
        // fail when the last part of the path is a symbolic link.
        return offset == 0 ? ::open(native.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644)
                           : ::open(native.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    };
    // Most files land in a folder that exists: the missing folders are made only when the
    // open says so.
    int fd = openTarget();
    if (fd < 0 && errno == ENOENT) {
        std::error_code ec;
        std::filesystem::path parent = std::filesystem::path(native).parent_path();
        if (!parent.empty())
            std::filesystem::create_directories(parent, ec); // a failure shows as the open failing
        fd = openTarget();
    }
    if (fd >= 0 && offset != 0 && ::lseek(fd, 0, SEEK_END) < 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        client.FlushTrace();
        LogAndTrace(Format(texts::FILE_CREATE_FAILED, fd, shown.c_str()));
        return false;
    }
    client.FFile = fd;
    return true;
}

bool TPacketHandler::WriteData(TClient& client, std::size_t bodyAt, std::size_t size) {
    std::string path;
    const unsigned char* data = nullptr;
    std::size_t n = 0;
    if (!wire::ParseData(client.FBuffer.data() + bodyAt, size, path, data, n)) {
        WriteLog("Connection " + client.FPeer +
                 ": CMD_DATA whose path or data length does not fit its packet " + "or exceeds " +
                 std::to_string(wire::SERVER_MAX_DATA) + " bytes: closed");
        return false;
    }
    // Empty blocks, and blocks that come while no file is open, are dropped and the connection
    // goes on.
    if (n == 0 || !client.FileOpen()) return true;
    // Written with the blocks after it, by the next FlushWrites.
    client.QueueWrite(data, n, bodyAt + 4, path.size());
    // IOV_MAX is the most pieces one gathered write may take, so the queue is emptied when it
    // reaches that number.
    if (client.PendingCount() >= IOV_MAX) return FlushWrites(client);
    return true;
}

bool TPacketHandler::EndFile(TClient& client) {
    // An end command with no file open is no error, but it gets no reply either.
    if (!client.FileOpen()) return true;
    // A file whose close fails is not confirmed: the client must not count it as delivered.
    if (!client.CloseFileChecked()) {
        WriteLog("Connection " + client.FPeer + ": closing the received file failed (errno " +
                 std::to_string(errno) + "): not confirmed, closed");
        return false;
    }
    long n = Send(client, wire::EncodeEndWriteReply());
    client.Trace(texts::END_REPLY_RESULT + std::to_string(n));
    if (n <= 0) {
        client.FlushTrace();
        LogAndTrace(Format(texts::END_REPLY_FAILED, static_cast<int>(n)));
        return false;
    }
    return true;
}

bool TPacketHandler::Compare(TClient& client, const unsigned char* body, std::size_t size) {
    std::string path;
    if (!wire::ParseCompare(body, size, path)) {
        WriteLog("Connection " + client.FPeer +
                 ": CMD_COMPARE whose path length does not fit its packet: closed");
        return false;
    }
    std::string shown, native;
    if (!MapPath(client, path, shown, native)) return false;
    // The reply tells three cases apart: 0 when stat fails, the same as for an empty file; -1 when
    // the file is there but cannot be opened or measured; otherwise its size. Data received before
    // this command is counted, as HandleOne has flushed it.
    std::int64_t fileSize = 0;
    struct stat st {};
    if (::stat(native.c_str(), &st) == 0) {
        client.FlushTrace();
        RawTrace(texts::COMPARE_PATH + shown);
        int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fileSize = -1;
        } else {
            off_t end = ::lseek(fd, 0, SEEK_END);
            fileSize = end < 0 ? -1 : static_cast<std::int64_t>(end);
            ::close(fd);
        }
    }
    long n = Send(client, wire::EncodeCompareReply(fileSize));
    if (n <= 0) {
        client.FlushTrace();
        LogAndTrace(Format(texts::COMPARE_FAILED, static_cast<int>(n), shown.c_str()));
        return false;
    }
    return true;
}

} // namespace kastrel::server
