#include "transfer/recv/uPacketHandler.h"

#include "common/uCodePage.h"
#include "common/uLog.h"
#include "common/uLogText.h"
#include "common/uPlatform.h"
#include "transfer/recv/uFolderOwners.h"
#include "transfer/recv/uRecvTexts.h"
#include "transfer/uProtocol.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kastrel::server {

namespace {

template <typename... Args> std::string Format(const char* fmt, Args... args) {
    int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt, args...);
    return out;
}

void LogAndTrace(const std::string& line) {
    WriteLog(line);
    DebugTrace(line);
}

// The same few bytes for every file: made once.
const std::string& EndWriteReply() {
    static const std::string reply = wire::EncodeEndWriteReply();
    return reply;
}

} // namespace

TPacketHandler::TPacketHandler(const TRecvOptions& options, TThrottle& throttle, const TStopSignal& stop,
                               TLogSummary* refusals)
    : FOptions(options), FThrottle(throttle), FStop(stop),
      FOwnRefusals(refusals ? nullptr
                            : std::make_unique<TLogSummary>([](const std::string& line) { WriteLog(line); },
                                                            options.timing.logSummaryMs)),
      FRefusals(refusals ? *refusals : *FOwnRefusals) {}

long TPacketHandler::Send(TClient& client, const std::string& bytes) {
    // A reply normally fits the socket at once; the gathered trace lines go first only when
    // the send would have to wait.
    ssize_t first = ::send(client.FSocket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (first == static_cast<ssize_t>(bytes.size())) return static_cast<long>(first);
    client.FlushTrace();
    std::size_t done = first > 0 ? static_cast<std::size_t>(first) : 0;
    long n = first < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR ? -1 : 1;
    // A peer that does not read may hold the worker no longer than the stall limit, and not
    // past the engine's stop.
    const unsigned limit = FOptions.timing.stallTimeoutMs;
    const std::uint64_t began = TickMs();
    while (n > 0 && done < bytes.size()) {
        long long left =
            limit > 0 ? static_cast<long long>(began + limit) - static_cast<long long>(TickMs()) : -1;
        if (limit > 0 && left <= 0) {
            errno = ETIMEDOUT;
            n = -1;
            break;
        }
        pollfd p[2] = {{client.FSocket, POLLOUT, 0}, {FStop.Fd(), POLLIN, 0}};
        int r = ::poll(p, 2, static_cast<int>(std::min(left, 1000000000LL)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || p[1].revents) {
            n = -1;
            break;
        }
        if (r == 0) continue;
        ssize_t w =
            ::send(client.FSocket, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        n = static_cast<long>(w);
        if (w > 0) done += static_cast<std::size_t>(w);
    }
    if (n <= 0) DebugTrace(std::string(texts::SEND_FAILED) + std::to_string(n < 0 ? errno : 0));
    return n;
}

namespace {
// A busy connection's buffer: one receive takes about a megabyte, so its data goes to the
// file in writes of that size. A connection starts small and grows when a receive fills it.
constexpr std::size_t SMALL_BUFFER = 2 * wire::MAX_PACKET;
constexpr std::size_t LARGE_BUFFER = (1 << 20) + wire::MAX_PACKET;
} // namespace

long TPacketHandler::TryRecv(TClient& client) {
    if (client.FRecvError != 0) return -1;
    // The confirmations of what the last receive brought go out before the next one, so none
    // waits behind a large file's data or a throttle pause.
    if (!FlushReplies(client)) {
        client.FRecvError = EPIPE;
        return -1;
    }
    if (client.FBuffer.empty()) client.FBuffer.resize(SMALL_BUFFER);
    std::size_t room = client.FBuffer.size() - client.FTail;
    if (room == 0) return 0; // MakeRoom makes room before the next packet
    if (FThrottle.Active()) room = std::min(room, FThrottle.ReceiveCap());
    for (;;) {
        ssize_t n = ::recv(client.FSocket, client.FBuffer.data() + client.FTail, room, MSG_DONTWAIT);
        if (n > 0) {
            client.FTail += static_cast<std::size_t>(n);
            FOptions.stats->wireBytes.Add(static_cast<std::uint64_t>(n));
            std::int64_t delay =
                FThrottle.Add(static_cast<std::uint64_t>(n), FThrottle.Active() ? TickMs() : 0);
            if (delay > 0 && FStop.WaitMs(delay)) return -2;
            return static_cast<long>(n);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        client.FRecvError = n < 0 ? errno : -1;
        return -1;
    }
}

bool TPacketHandler::HasInput(TClient& client) {
    if (client.Buffered() > 0 || client.FRecvError != 0) return true;
    if (!client.WritesPending()) client.FHead = client.FTail = 0;
    bool input = false;
    if (!client.FBuffer.empty() && client.FTail == client.FBuffer.size()) {
        pollfd p{client.FSocket, POLLIN, 0};
        input = ::poll(&p, 1, 0) > 0;
    } else {
        input = TryRecv(client) != 0;
    }
    // Nothing more to handle now: the peer may be waiting for the confirmations.
    if (!input && !FlushReplies(client)) {
        ::shutdown(client.FSocket, SHUT_RDWR);
        client.FRecvError = EPIPE;
        return true;
    }
    return input;
}

bool TPacketHandler::FlushReplies(TClient& client) {
    if (client.FReplies.empty()) return true;
    long n = Send(client, client.FReplies);
    client.FReplies.clear();
    if (n <= 0) {
        client.FlushTrace();
        LogAndTrace(Format(texts::END_REPLY_FAILED, static_cast<int>(n)));
        return false;
    }
    return true;
}

bool TPacketHandler::MakeRoom(TClient& client) {
    if (client.FBuffer.empty()) client.FBuffer.resize(SMALL_BUFFER); // freed while the connection was quiet
    std::size_t size = client.FBuffer.size();
    if (size >= client.FHead + wire::MAX_PACKET) return true;
    const bool filled = client.FTail == size;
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
    try {
        shown = CodePageToUtf8(path, FOptions.codePage);
    } catch (const std::exception&) {
        shown = path;
    }
    client.FlushTrace();
    LogAndTrace(Format(texts::FILE_WRITE_FAILED, static_cast<int>(result), LogText(shown).c_str()));
    return false;
}

TPacketHandler::TStep TPacketHandler::Await(TClient& client, std::size_t need) {
    const TRecvTiming& t = FOptions.timing;
    TClient::TPacketWait& w = client.FWait;
    while (client.Buffered() < need) {
        long got = TryRecv(client);
        if (got > 0) {
            if (w.active && w.need == need) w.lastData = TickMs();
            continue;
        }
        if (got == -2) return TStep::Failed; // the engine is stopping
        if (got < 0) {
            WriteLog(texts::RECV_FAILED + std::to_string(client.FRecvError > 0 ? client.FRecvError : 0));
            return TStep::Failed;
        }
        // Nothing there: what was received goes to the file, the confirmations and the trace
        // out, before the connection waits.
        if (!FlushWrites(client) || !FlushReplies(client)) return TStep::Failed;
        client.FlushTrace();
        std::uint64_t now = TickMs();
        if (!w.active || w.need != need) {
            // The clocks start with the first wait. Before the first keep-alive the wait goes
            // in fixed steps, so that keep-alive leaves at the first step past its interval.
            w.active = true;
            w.need = need;
            w.start = w.lastData = now;
            std::uint64_t step = std::max(1u, t.firstStepMs);
            w.keepAliveAt = now + (t.packetKeepAliveMs / step + 1) * step;
            return TStep::Later;
        }
        if (now >= w.keepAliveAt && now - w.start > t.packetKeepAliveMs) {
            w.start = now;
            w.keepAliveAt = now + t.packetKeepAliveMs + std::max(1u, t.laterStepMs);
            long n = Send(client, wire::EncodeKeepAlive());
            if (n <= 0) {
                WriteLog(texts::RECV_KEEPALIVE_ERROR + std::to_string(n < 0 ? errno : 0));
                DebugTrace(std::to_string(n));
                return TStep::Failed;
            }
            // Silent for a whole keep-alive interval: it needs no batching buffer meanwhile.
            Quiet(client);
        }
        if (t.stallTimeoutMs > 0 && now - w.lastData > t.stallTimeoutMs) {
            WriteLog("Connection " + client.FPeer + " silent for " + std::to_string(now - w.lastData) +
                     " ms in the middle of a packet (" + std::to_string(client.Buffered()) + " of " +
                     std::to_string(need) + " bytes): closed");
            return TStep::Failed;
        }
        return TStep::Later;
    }
    // The header is met again, already whole, while the body is awaited: that wait goes on.
    if (w.need == need) w.active = false;
    return TStep::Ready;
}

void TPacketHandler::Quiet(TClient& client) {
    client.ShrinkBuffer(SMALL_BUFFER);
}

std::uint64_t TPacketHandler::DueAt(const TClient& client) const {
    const TRecvTiming& t = FOptions.timing;
    // Between packets (or inside a header) the idle bound ends the connection at its time.
    const std::uint64_t idleEnd =
        t.idleMs > 0 && !client.FInPacket ? client.FLastPacket + t.idleMs + 1 : UINT64_MAX;
    if (!client.FWait.active) return std::min(idleEnd, client.FLastKeepAlive + t.idleKeepAliveMs + 1);
    std::uint64_t due = std::min(idleEnd, client.FWait.keepAliveAt);
    if (t.stallTimeoutMs > 0) due = std::min(due, client.FWait.lastData + t.stallTimeoutMs + 1);
    return due;
}

bool TPacketHandler::IdleTooLong(const TClient& client) {
    const unsigned limit = FOptions.timing.idleMs;
    if (limit == 0 || client.FInPacket || client.Buffered() >= wire::HEADER_SIZE) return false;
    const std::uint64_t idle = TickMs() - client.FLastPacket;
    if (idle <= limit) return false;
    FRefusals.Report("idle " + client.FAddress,
                     "Connection " + client.FPeer + " closed: no packet header in " + std::to_string(idle) +
                         " ms after its last packet (IdleSeconds " + std::to_string(limit / 1000) + ")");
    return true;
}

TPacketHandler::TStep TPacketHandler::HandleOne(TClient& client) {
    if (!MakeRoom(client)) return TStep::Failed;
    TStep got = Await(client, wire::HEADER_SIZE);
    if (got == TStep::Later) return got;
    if (got == TStep::Failed) {
        WriteLog(texts::HEADER_FAILED);
        return got;
    }
    client.FInPacket = true;
    wire::THeader h = wire::DecodeHeader(client.Head());
    // Checked before anything is received into the buffer: a peer must not make it grow
    // past the largest packet the protocol has.
    if (!wire::ValidTotal(h.total)) {
        WriteLog("Connection " + client.FPeer + ": packet of command " + std::to_string(h.command) +
                 " declares total length " + std::to_string(h.total) + ", outside 5.." +
                 std::to_string(wire::MAX_PACKET) + ": closed");
        return TStep::Failed;
    }
    auto total = static_cast<std::size_t>(h.total);
    got = Await(client, total);
    if (got == TStep::Later) return got;
    if (got == TStep::Failed) {
        WriteLog(texts::BODY_FAILED);
        return got;
    }
    std::size_t bodyAt = client.FHead + wire::HEADER_SIZE;
    std::size_t size = total - wire::HEADER_SIZE;
    client.FHead += total;
    if (TraceWanted()) client.Trace(std::to_string(h.command) + texts::COMMAND_MARK);
    const unsigned char* body = client.FBuffer.data() + bodyAt;
    bool ok = true;
    if (h.command == wire::CMD_DATA) {
        ok = WriteData(client, bodyAt, size);
    } else if (!FlushWrites(client)) { // every other packet sees the data before it in the file
        ok = false;
    } else if (h.command == wire::CMD_START_WRITE) {
        ok = StartFile(client, body, size);
    } else if (h.command == wire::CMD_END_WRITE) {
        ok = EndFile(client);
    } else if (h.command == wire::CMD_COMPARE) {
        ok = Compare(client, body, size);
    } // any other command: read and dropped; the connection goes on
    client.FInPacket = false;
    client.FLastPacket = TickMs();
    return ok ? TStep::Done : TStep::Failed;
}

bool TPacketHandler::MapPath(const TClient& client, const std::string& wirePath, std::string& shown,
                             std::string& native) {
    TPathMapping m;
    try {
        shown = CodePageToUtf8(wirePath, FOptions.codePage);
    } catch (const std::exception&) {
        shown.clear();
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
        FOptions.stats->Refuse(ERecvRefusal::Path, client.FPeer, shown);
        FRefusals.Report("path " + client.FAddress, "Refused path \"" + LogText(shown) + "\" from " +
                                                        client.FPeer + ": " + m.reason +
                                                        "; connection closed");
        return false;
    }
    native = m.native;
    return true;
}

const TClient::TFolderVerdict* TPacketHandler::FolderRight(TClient& client, const std::string& native,
                                                           bool creating) {
    if (!FOptions.owners) return nullptr;
    const TFolderOwners& owners = *FOptions.owners;
    const std::string folder = CourseFolderOf(owners.Root(), native);
    for (const auto& v : client.FFolders)
        if (v.folder == folder) return &v;
    TOwnerRecord r = owners.Read(folder);
    if (r.state == TOwnerRecord::EState::Missing) {
        if (!creating) return nullptr; // nothing there yet: nothing to reveal or protect
        r = owners.CreateFor(folder, client.FAddress);
    }
    TClient::TFolderVerdict v{folder, TClient::EFolderRight::Add, ""};
    if (r.state == TOwnerRecord::EState::Owned) {
        const bool mine = r.sender == client.FAddress || owners.Shared(client.FAddress);
        v.right = mine ? TClient::EFolderRight::Own : TClient::EFolderRight::Foreign;
        v.owner = r.sender;
    } else if (owners.Shared(client.FAddress)) {
        v.right = TClient::EFolderRight::Own;
    }
    if (client.FFolders.size() >= 32) client.FFolders.erase(client.FFolders.begin());
    client.FFolders.push_back(std::move(v));
    return &client.FFolders.back();
}

void TPacketHandler::RefuseForeign(TClient& client, const std::string& shown,
                                   const TClient::TFolderVerdict& v) {
    // The sender learns whose folder it is (its task fails naming the owner); it learns
    // nothing about the files.
    Send(client, wire::EncodeRefusal("the course folder of " + shown + " belongs to " + v.owner));
    FRefusals.Report("owner " + client.FAddress, "Refused path \"" + LogText(shown) + "\" from " +
                                                     client.FPeer + ": course folder " + v.folder +
                                                     " belongs to " + v.owner + "; connection closed");
}

bool TPacketHandler::StartFile(TClient& client, const unsigned char* body, std::size_t size) {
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
    const TClient::TFolderVerdict* right = FolderRight(client, native, true);
    if (right && right->right == TClient::EFolderRight::Foreign) {
        RefuseForeign(client, shown, *right);
        return false;
    }
    // In a folder nobody owns, files may be added and partial ones continued, but no existing
    // file is truncated.
    const bool addOnly = right && right->right == TClient::EFolderRight::Add;
    if (!ClaimFile(client, native, shown, true)) return false;
    auto openTarget = [&] {
        return offset == 0
                   ? ::open(native.c_str(),
                            O_RDWR | O_CREAT | (addOnly ? O_EXCL : O_TRUNC) | O_CLOEXEC | O_NOFOLLOW, 0644)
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
    off_t held = 0;
    if (fd >= 0 && offset != 0 && (held = ::lseek(fd, 0, SEEK_END)) < 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        int e = errno;
        FBusy->Release(native, client.FId);
        errno = e;
    }
    if (fd < 0 && addOnly && errno == EEXIST) {
        FRefusals.Report("unclaimed " + client.FAddress,
                         "Refused path \"" + LogText(shown) + "\" from " + client.FPeer + ": course folder " +
                             right->folder +
                             " has no sender record and the file exists; not rewritten; connection closed");
        return false;
    }
    if (fd < 0) {
        client.FlushTrace();
        LogAndTrace(Format(texts::FILE_CREATE_FAILED, fd, LogText(shown).c_str()));
        return false;
    }
    client.FFile = fd;
    client.FBusy = FBusy;
    client.FHeldPath = native;
    client.FFileBytes.store(static_cast<std::uint64_t>(held), std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lk(client.FNamesLock);
        client.FFolder = client.FHadFile ? CommonFolder(client.FFolder, FolderOf(shown)) : FolderOf(shown);
        client.FHadFile = true;
        client.FCurrentFile = shown;
    }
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
    if (n == 0 || !client.FileOpen()) return true;
    client.FFileBytes.fetch_add(n, std::memory_order_relaxed);
    client.FTotalBytes.fetch_add(n, std::memory_order_relaxed);
    FOptions.stats->fileBytes.Add(n);
    // Written with the blocks after it, by the next FlushWrites.
    client.QueueWrite(data, n, bodyAt + 4, path.size());
    if (client.PendingCount() >= IOV_MAX) return FlushWrites(client);
    return true;
}

void TPacketHandler::Delivered(TClient& client) {
    client.FFilesDone.fetch_add(1, std::memory_order_relaxed);
    FOptions.stats->files.Add();
    TDeliveredFile f;
    {
        std::lock_guard<std::mutex> lk(client.FNamesLock);
        f.path = std::move(client.FCurrentFile);
        client.FCurrentFile.clear();
    }
    if (!FOptions.stats->events) return;
    f.sender = client.FPeer;
    f.size = client.FFileBytes.load(std::memory_order_relaxed);
    f.at = static_cast<std::int64_t>(std::time(nullptr));
    FOptions.stats->events->FileDelivered(f);
}

bool TPacketHandler::EndFile(TClient& client) {
    if (!client.FileOpen()) return true;
    // A file whose close fails is not confirmed: the client must not count it as delivered.
    if (!client.CloseFileChecked()) {
        WriteLog("Connection " + client.FPeer + ": closing the received file failed (errno " +
                 std::to_string(errno) + "): not confirmed, closed");
        return false;
    }
    Delivered(client);
    const std::string& reply = EndWriteReply();
    client.FReplies += reply;
    if (TraceWanted()) client.Trace(texts::END_REPLY_RESULT + std::to_string(reply.size()));
    return client.FReplies.size() < 4096 || FlushReplies(client);
}

bool TPacketHandler::ClaimFile(TClient& client, const std::string& native, const std::string& shown,
                               bool hold) {
    std::string holder;
    if (FBusy->Claim(native, client.FId, client.FPeer, hold, 0, FStop, holder)) return true;
    // The peer may wait for its confirmations meanwhile.
    client.FlushTrace();
    if (!FlushReplies(client)) return false;
    if (FBusy->Claim(native, client.FId, client.FPeer, hold, FOptions.timing.busyFileWaitMs, FStop, holder))
        return true;
    if (FStop.Stopped()) return false;
    WriteLog("Connection " + client.FPeer + ": \"" + LogText(shown) +
             "\" is being written by another connection from " + holder + " for longer than " +
             std::to_string(FOptions.timing.busyFileWaitMs) + " ms: closed");
    return false;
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
    // Another sender's folder reveals nothing, not even whether a file is there.
    if (const TClient::TFolderVerdict* right = FolderRight(client, native, false);
        right && right->right == TClient::EFolderRight::Foreign) {
        RefuseForeign(client, shown, *right);
        return false;
    }
    if (!ClaimFile(client, native, shown, false)) return false;
    std::int64_t fileSize = 0;
    struct stat st {};
    if (::stat(native.c_str(), &st) == 0) {
        client.FlushTrace();
        RawTrace(texts::COMPARE_PATH + LogText(shown));
        int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fileSize = -1;
        } else {
            off_t end = ::lseek(fd, 0, SEEK_END);
            fileSize = end < 0 ? -1 : static_cast<std::int64_t>(end);
            ::close(fd);
        }
    }
    // The confirmations before it go first: the peer reads the answers in order.
    if (!FlushReplies(client)) return false;
    long n = Send(client, wire::EncodeCompareReply(fileSize));
    if (n <= 0) {
        client.FlushTrace();
        LogAndTrace(Format(texts::COMPARE_FAILED, static_cast<int>(n), LogText(shown).c_str()));
        return false;
    }
    return true;
}

} // namespace kastrel::server
