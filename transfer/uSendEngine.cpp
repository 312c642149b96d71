#include "transfer/uSendEngine.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>

#include "common/uLog.h"
#include "common/uPaths.h"
#include "common/uPlatform.h"
#include "transfer/uOneRegistry.h"
#include "transfer/uProtocol.h"
#include "transfer/uRecordWriter.h"

namespace kastrel::client {

namespace {

bool IsSep(char c) {
    return c == '/' || c == '\\';
}

// The part of a listed path below the local base, without leading separators; the file's
// name alone when the path does not lie under the base.
std::string RelativeOf(const std::string& localBase, const std::string& localPath) {
    std::string rel;
    if (!localBase.empty() && localPath.size() > localBase.size() &&
        localPath.compare(0, localBase.size(), localBase) == 0 &&
        (IsSep(localBase.back()) || IsSep(localPath[localBase.size()])))
        rel = localPath.substr(localBase.size());
    else
        rel = ExtractFileName(localPath);
    size_t i = 0;
    while (i < rel.size() && IsSep(rel[i])) ++i;
    return ToWindowsSeparators(rel.substr(i));
}

// "%2.2f" of the ratio read back, times 100; 100 shows as 99 while the engine runs.
int PercentOf(std::int64_t accounted, std::int64_t total) {
    if (total <= 0) return 0;
    char text[64];
    std::snprintf(text, sizeof text, "%2.2f", static_cast<double>(accounted) / static_cast<double>(total));
    long long p = std::llround(std::strtod(text, nullptr) * 100.0);
    if (p >= 100) p = 99;
    if (p < 0) p = 0;
    return static_cast<int>(p);
}

// Size of a local file, -1 when it cannot be measured.
std::int64_t LocalSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

// Reads up to len bytes (fewer only at the end of the file); throws on a read error.
std::size_t ReadBlock(int fd, char* buf, std::size_t len, const std::string& path) {
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        // A regular file reads short only at its end; the next call finds out whether it grew.
        if (got < len) break;
    }
    return got;
}

// About a quarter megabyte of a file per read and per send call: it still sits in the CPU's
// cache when the send copies it, which a megabyte no longer does.
constexpr std::size_t BLOCKS_PER_READ = 11;

class TFileHandle {
public:
    explicit TFileHandle(int fd) : FFd(fd) {}
    ~TFileHandle() { Close(); }
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    int Fd() const { return FFd; }
    void Close() {
        if (FFd >= 0) ::close(FFd);
        FFd = -1;
    }

private:
    int FFd;
};

} // namespace

// One job's thread: works through the manager's list once and reports once.
class TSendThread {
public:
    TSendThread(TSocketMgr& mgr, int socket)
        : FMgr(mgr), FTaskKey(mgr.FTaskKey), FSocket(socket), FRemaining(mgr.FFileList.size()) {
        FMgr.FThreadAlive = true;
        FThread = std::thread([this] { Execute(); });
    }
    ~TSendThread() {
        Terminate();
        if (FThread.joinable()) {
            if (FThread.get_id() == std::this_thread::get_id())
                FThread.detach();
            else
                FThread.join();
        }
        FlushTrace();
        DropPrepared();
        FMgr.FThreadAlive = false;
        DebugTrace("TSendThread.Destroy");
    }
    TSendThread(const TSendThread&) = delete;
    TSendThread& operator=(const TSendThread&) = delete;

    void Terminate() {
        {
            std::lock_guard<std::mutex> lk(FIdleMutex);
            FTerminated = true;
        }
        FIdle.notify_all();
    }

private:
    void Execute();
    void Pass();
    bool SendFile(const std::string& localPath, const std::string* nextPath);
    // While the server finishes one file, the next one (when nothing is recorded for it) is
    // measured, opened and its first data read; nothing of it goes on the wire before its turn.
    void Prepare(const std::string& localPath);
    void DropPrepared();
    void Fail(int code) {
        FWorking = false;
        Post(code);
    }
    // Confirmed sizes reach the store before the caller hears of the outcome.
    void Post(int code) {
        FlushTrace();
        FlushRecords();
        FWriter.Wait();
        if (FMgr.FNotify) FMgr.FNotify(code);
    }
    void Record(const std::string& fileKey, std::int64_t size);
    void FlushRecords();
    bool Terminated() const { return FTerminated.load(); }
    // Trace lines of the thread are gathered and written together before anything that may
    // wait (a send, a receive, the store), so none is held back across a wait.
    void Trace(std::string line) { FTrace.push_back(std::move(line)); }
    void FlushTrace() {
        if (FTrace.empty()) return;
        DebugTraceLines(FTrace);
        FTrace.clear();
    }

    // Wire primitives, framed by the packets' own lengths. Packets of one file are gathered
    // and go out together (a small file's start, data and end in one send call); the bytes
    // and their order are those of one send per packet.
    void Queue(const std::string& packet) { FOut += packet; }
    bool SendBlocks(const char* data, std::size_t blocks, const std::string& wirePath);
    bool Flush();
    bool SendPacket(const char* a, std::size_t na);
    bool SendIov(iovec* iov, std::size_t count);
    void DrainPending();
    bool ReadPacket(std::uint8_t& command);
    bool ReadExact(void* buf, std::size_t len);
    bool WaitEndConfirm();

    TSocketMgr& FMgr;
    std::string FTaskKey;
    int FSocket;
    std::atomic<bool> FTerminated{false};
    std::mutex FIdleMutex;
    std::condition_variable FIdle;
    bool FWorking = true;
    std::size_t FRemaining;
    std::int64_t FAccounted = 0;
    std::string FBody;        // scratch for packet bodies read from the server
    std::string FOut;         // packets gathered for the next send call
    std::vector<char> FChunk; // file data read at once
    std::vector<iovec> FIov;
    std::vector<std::string> FTrace;
    struct TPrepared {
        bool valid = false;
        std::string path;
        std::int64_t size = -1;
        int fd = -1;
        std::size_t n = 0; // bytes read into FNextChunk
        std::exception_ptr error;
    };
    TPrepared FNext;
    std::vector<char> FNextChunk;
    // The task's records, read once per job; confirmed sizes wait here for one transaction.
    std::unordered_map<std::string, std::string> FRecords;
    bool FRecordsLoaded = false;
    std::vector<TOneRegistry::TFileRecord> FPendingRecords;
    unsigned long long FLastFlush = 0;
    TRecordWriter FWriter;
    std::thread FThread;
};

void TSendThread::Execute() {
    WriteLog("Send Thread Start Work---->>Begin");
    while (!Terminated()) {
        {
            std::lock_guard<std::mutex> lk(FMgr.FLock);
            if (FWorking) {
                try {
                    Pass();
                } catch (const std::exception& e) {
                    Trace(std::string("发送线程意外退出") + e.what());
                    Fail(NOTIFY_SEND_FAILED);
                }
            }
            if (FRemaining < 1 && FWorking) {
                WriteLog("---->>File Upload Succeed");
                FWorking = false;
                Post(NOTIFY_DONE);
            }
        }
        FlushTrace();
        // The job has ended (or was cut by Terminate): wait for the request to end.
        std::unique_lock<std::mutex> lk(FIdleMutex);
        FIdle.wait(lk, [this] { return FTerminated.load() || FWorking; });
    }
    FlushTrace();
    FlushRecords(); // a job stopped between two files has no notification to flush them
    FWriter.Wait();
    WriteLog("Send Thread Work End---->>End");
}

void TSendThread::Pass() {
    if (!FRecordsLoaded) {
        FRecords = TOneRegistry::ReadTaskRecords(FTaskKey);
        FRecordsLoaded = true;
        FLastFlush = TickMs();
    }
    const auto& list = FMgr.FFileList;
    for (std::size_t i = 0; i < list.size() && !Terminated() && FWorking; ++i) {
        if (!SendFile(list[i], i + 1 < list.size() ? &list[i + 1] : nullptr)) break;
    }
    DropPrepared();
}

// One file of the pass; false ends the pass.
bool TSendThread::SendFile(const std::string& localPath, const std::string* nextPath) {
    const std::string target = FMgr.TargetPathOf(localPath);
    const std::string wirePath = Utf8ToCodePage(target, FMgr.FCodePage);
    if (wirePath.size() > wire::MAX_PATH_BYTES)
        throw std::runtime_error("target path longer than " + std::to_string(wire::MAX_PATH_BYTES) +
                                 " bytes: " + target);
    const std::string fileKey = FTaskKey + "\\" + RelativeOf(FMgr.FLocalBase, localPath);
    const std::string name = ExtractFileName(localPath);
    const bool prepared = FNext.valid && FNext.path == localPath;
    if (!prepared) DropPrepared();
    const std::int64_t localSize = prepared ? FNext.size : LocalSize(localPath);

    std::int64_t recorded = 0;
    auto found = FRecords.find(TOneRegistry::CanonicalKey(fileKey));
    if (found != FRecords.end()) {
        recorded = TOneRegistry::ParseFileSize(found->second, fileKey);
        Trace(name + "---End" + std::to_string(recorded));
        if (localSize >= 0 && localSize == recorded) {
            FAccounted += localSize;
            Trace("文件在服务器中已经存在" + localPath + "---" + std::to_string(FAccounted));
            --FRemaining;
            return true;
        }
        Trace("发送对比：" + localPath);
        std::string compare = wire::EncodeCompare(wirePath);
        if (!SendPacket(compare.data(), compare.size())) {
            WriteLog("发送文件对比信息失败");
            Trace("发送文件对比信息失败");
            recorded = 0;
        }
    }
    Trace("注册表读出的大小：" + std::to_string(recorded));
    if (recorded > 0) {
        recorded = 0;
        Trace("件已上传，文件的起始地址0" + target);
    }

    // The local file is opened before the server is told to create the target, so that a
    // missing source never truncates a copy the server already holds.
    TFileHandle file(prepared         ? FNext.fd
                     : localSize >= 0 ? ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC)
                                      : -1);
    FNext.fd = -1; // the handle owns it now
    if (file.Fd() < 0) {
        DropPrepared();
        WriteLog("Create FileStream Fail---->>" + localPath);
        Fail(NOTIFY_OPEN_FAILED);
        return false;
    }
    if (!prepared && localSize > (1 << 20)) ::posix_fadvise(file.Fd(), 0, 0, POSIX_FADV_SEQUENTIAL);

    FOut.clear();
    Queue(wire::EncodeStartWrite(wirePath, 0, !FMgr.FFolderJob));
    bool startSent = false; // the start goes out with the first data blocks

    // Up to BLOCKS_PER_READ blocks are read at once and go out in one send call, each as its
    // own CMD_DATA: the bytes on the wire are those of one packet per block.
    if (FChunk.empty()) FChunk.resize(wire::CLIENT_BLOCK * BLOCKS_PER_READ);
    std::size_t n = 0;
    if (prepared) {
        std::exception_ptr error = FNext.error;
        n = FNext.n;
        FChunk.swap(FNextChunk);
        DropPrepared();
        if (error) std::rethrow_exception(error);
    } else {
        n = ReadBlock(file.Fd(), FChunk.data(), FChunk.size(), localPath);
    }
    Trace("发送文件-------------Begin" + localPath);
    std::int64_t sent = 0;
    while (n > 0 && !Terminated()) {
        std::size_t full = n / wire::CLIENT_BLOCK;
        std::size_t tail = n % wire::CLIENT_BLOCK;
        bool ok = true;
        if (full > 0) {
            ok = SendBlocks(FChunk.data(), full, wirePath);
            if (!ok && !startSent) {
                WriteLog("Send Start Write File Command Fail---->>" + target);
                Fail(NOTIFY_SEND_FAILED);
                return false;
            }
            startSent = true;
        }
        // A short block is normally the file's last one: it goes out with what follows it.
        if (ok && tail > 0) {
            FOut += wire::EncodeDataHead(wirePath, tail);
            FOut.append(FChunk.data() + full * wire::CLIENT_BLOCK, tail);
        }
        if (!ok) {
            WriteLog("Send File Fail---->>" + target);
            // Nothing is recorded: bytes handed to the socket are not bytes the server wrote.
            Fail(NOTIFY_SEND_FAILED);
            break;
        }
        sent += static_cast<std::int64_t>(n);
        FAccounted += static_cast<std::int64_t>(n);
        FMgr.FPercent = PercentOf(FAccounted, FMgr.FTotalSize);
        n = ReadBlock(file.Fd(), FChunk.data(), FChunk.size(), localPath);
    }
    --FRemaining;
    file.Close();
    Trace("发送文件-------------End" + localPath);
    if (!FWorking) return false;
    if (Terminated()) {
        // Cut mid-file: the file is incomplete on the server, so the job has failed.
        WriteLog("Send File Fail---->>" + target);
        Fail(NOTIFY_SEND_FAILED);
        return false;
    }

    Queue(wire::EncodeEndWrite());
    if (!Flush()) {
        WriteLog(startSent ? "Send End Write File Fail---->>" + target
                           : "Send Start Write File Command Fail---->>" + target);
        Fail(NOTIFY_SEND_FAILED);
        return false;
    }
    if (nextPath) Prepare(*nextPath);
    if (!WaitEndConfirm()) {
        WriteLog("Recv End Write File Fail---->>" + target);
        Trace("Recv End Write File Fail---->>" + target);
        Fail(NOTIFY_SEND_FAILED);
        return false;
    }
    // Only a size the server has confirmed lets a later attempt skip the file.
    Record(fileKey, sent);
    return true;
}

void TSendThread::Prepare(const std::string& localPath) {
    DropPrepared();
    try {
        const std::string fileKey = FTaskKey + "\\" + RelativeOf(FMgr.FLocalBase, localPath);
        if (FRecords.count(TOneRegistry::CanonicalKey(fileKey)) != 0) return;
        FNext.path = localPath;
        FNext.size = LocalSize(localPath);
        FNext.fd = FNext.size >= 0 ? ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        if (FNext.fd >= 0) {
            if (FNext.size > (1 << 20)) ::posix_fadvise(FNext.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            if (FNextChunk.size() < wire::CLIENT_BLOCK * BLOCKS_PER_READ)
                FNextChunk.resize(wire::CLIENT_BLOCK * BLOCKS_PER_READ);
            try {
                FNext.n = ReadBlock(FNext.fd, FNextChunk.data(), FNextChunk.size(), localPath);
            } catch (...) {
                FNext.error = std::current_exception(); // raised when the file's turn comes
            }
        }
        FNext.valid = true;
    } catch (...) {
        DropPrepared(); // the file is simply handled at its turn
    }
}

void TSendThread::DropPrepared() {
    if (FNext.fd >= 0) ::close(FNext.fd);
    FNext = TPrepared{};
}

void TSendThread::Record(const std::string& fileKey, std::int64_t size) {
    FPendingRecords.push_back({fileKey, size});
    if (FPendingRecords.size() >= 256 || TickMs() - FLastFlush >= 250) FlushRecords();
}

void TSendThread::FlushRecords() {
    FlushTrace();
    FLastFlush = TickMs();
    if (!FPendingRecords.empty()) FWriter.Hand(FPendingRecords);
}

// Full blocks of data, each behind its own CMD_DATA header, after whatever was gathered,
// in one send call.
bool TSendThread::SendBlocks(const char* data, std::size_t blocks, const std::string& wirePath) {
    const std::string head = wire::EncodeDataHead(wirePath, wire::CLIENT_BLOCK); // alike for full blocks
    FIov.clear();
    if (!FOut.empty()) FIov.push_back({FOut.data(), FOut.size()});
    for (std::size_t i = 0; i < blocks; ++i) {
        FIov.push_back({const_cast<char*>(head.data()), head.size()});
        FIov.push_back({const_cast<char*>(data + i * wire::CLIENT_BLOCK), wire::CLIENT_BLOCK});
    }
    bool ok = SendIov(FIov.data(), FIov.size());
    FOut.clear();
    return ok;
}

bool TSendThread::Flush() {
    bool ok = FOut.empty() || SendPacket(FOut.data(), FOut.size());
    FOut.clear();
    return ok;
}

bool TSendThread::SendPacket(const char* a, std::size_t na) {
    iovec one{const_cast<char*>(a), na};
    return SendIov(&one, 1);
}

bool TSendThread::SendIov(iovec* cur, std::size_t count) {
    FlushTrace();
    if (FSocket < 0) return false;
    while (count > 0 && cur->iov_len == 0) {
        ++cur;
        --count;
    }
    while (count > 0) {
        DrainPending();
        msghdr msg{};
        msg.msg_iov = cur;
        msg.msg_iovlen = std::min<std::size_t>(count, IOV_MAX);
        ssize_t r = ::sendmsg(FSocket, &msg, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            int code = r < 0 ? errno : 0;
            Trace("send Error!------------>>Error" + std::to_string(code));
            WriteLog("send Error!------------->>Error" + std::to_string(code));
            return false;
        }
        auto left = static_cast<std::size_t>(r);
        while (count > 0 && left >= cur->iov_len) {
            left -= cur->iov_len;
            ++cur;
            --count;
        }
        if (count > 0) {
            cur->iov_base = static_cast<char*>(cur->iov_base) + left;
            cur->iov_len -= left;
        }
    }
    return true;
}

// Consumes whatever the server sent meanwhile (keep-alives, a compare reply) packet by
// packet, so that the stream stays aligned. Its failure is left to the next send or wait.
void TSendThread::DrainPending() {
    pollfd p{FSocket, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        std::uint8_t command = 0;
        if (!ReadPacket(command)) return;
        p.revents = 0;
    }
}

bool TSendThread::ReadExact(void* buf, std::size_t len) {
    char* p = static_cast<char*>(buf);
    FlushTrace();
    while (len > 0) {
        ssize_t n = ::recv(FSocket, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Trace("------------>>RetVal:" + std::to_string(n));
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool TSendThread::ReadPacket(std::uint8_t& command) {
    unsigned char head[wire::HEADER_SIZE];
    if (!ReadExact(head, sizeof head)) return false;
    wire::THeader h = wire::DecodeHeader(head);
    if (!wire::ValidTotal(h.total)) {
        Trace("------------>>RetVal: bad packet length " + std::to_string(h.total));
        return false;
    }
    FBody.resize(static_cast<std::size_t>(h.total) - wire::HEADER_SIZE);
    if (!FBody.empty() && !ReadExact(FBody.data(), FBody.size())) return false;
    command = h.command;
    return true;
}

bool TSendThread::WaitEndConfirm() {
    Trace("结束写文件返回值：---------Begin");
    Trace("---------------0>>>>>Begin");
    const auto begin = TickMs();
    for (;;) {
        auto elapsed = TickMs() - begin;
        Trace("----------1>>>>>Begin - RecvTime:" + std::to_string(elapsed));
        if (elapsed > static_cast<unsigned long long>(FMgr.FTimings.confirmMs)) {
            Trace("Recv 超5秒没数据");
            WriteLog("Recv 超5秒没数据");
            return false;
        }
        // Wait no longer than the time left for the confirmation.
        FlushTrace();
        pollfd p{FSocket, POLLIN, 0};
        int left = FMgr.FTimings.confirmMs - static_cast<int>(elapsed);
        int ready = ::poll(&p, 1, left > 0 ? left : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue; // the check above fails the wait
        std::uint8_t command = 0;
        if (!ReadPacket(command)) {
            Trace("Recv 接收包头数据失败");
            WriteLog("Recv 接收包头数据失败");
            return false;
        }
        Trace("----------1>>>>>End");
        if (command == wire::CMD_END_WRITE) {
            Trace("---------------0>>>>>End");
            Trace("结束写文件返回值：---------End");
            return true;
        }
    }
}

// ---------------------------------------------------------------------------------------

TSocketMgr::TSocketMgr(TNotifyFn notify, TSendTimings timings)
    : FNotify(std::move(notify)), FTimings(timings) {}

TSocketMgr::~TSocketMgr() {
    if (FStarted) Stop();
    FSendThread.reset(); // waits for the thread
    if (FSocket >= 0) ::close(FSocket);
}

std::string TSocketMgr::TargetPathOf(const std::string& localPath) const {
    // The target keeps the form of the server's own path: a Linux-hosted server names POSIX
    // folders, which backslashes would turn into rootless Windows paths.
    std::string rel = RelativeOf(FLocalBase, localPath);
    if (FServerPath.empty()) return rel;
    return JoinPath(FServerPath, rel);
}

std::string TSocketMgr::ResumeKeyOf(const std::string& localPath) const {
    return FTaskKey + "\\" + RelativeOf(FLocalBase, localPath);
}

namespace {

// Connects with a time-out; the socket is left blocking.
bool ConnectWithin(int fd, const sockaddr_in& addr, int timeoutMs) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    bool ok = r == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const auto begin = TickMs();
        for (;;) {
            long left = timeoutMs - static_cast<long>(TickMs() - begin);
            if (left <= 0) break;
            int pr = ::poll(&p, 1, static_cast<int>(left));
            if (pr < 0 && errno == EINTR) continue;
            if (pr == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
            break;
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return ok;
}

bool SetTimeout(int fd, int option, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

} // namespace

int TSocketMgr::Start(const std::string& host, const std::string& serverPath, int port,
                      const std::string& localBase) {
    if (FStarted) Stop();
    FPercent = 0;
    FServerPath = serverPath;
    FLocalBase = localBase;
    if (FSocket < 0) {
        FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (FSocket < 0) {
            int code = errno;
            throw std::system_error(code, std::generic_category(),
                                    "创建套接字失败，错误代码：" + std::to_string(code));
        }
    }
    DebugTrace(host);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
        !ConnectWithin(FSocket, addr, FTimings.connectMs)) {
        // A socket whose connect failed cannot be connected again: the next Start makes a
        // fresh one.
        ::close(FSocket);
        FSocket = -1;
        return 1;
    }
    int one = 1;
    ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!SetTimeout(FSocket, SO_SNDTIMEO, FTimings.socketTimeoutMs)) {
        WriteLog("Setting Send Data OverTime Fail");
        DebugTrace("设置发送数据超时失败");
    }
    if (!SetTimeout(FSocket, SO_RCVTIMEO, FTimings.socketTimeoutMs)) {
        WriteLog("Setting Recv Data OverTime Fail");
        DebugTrace("设置接收数据超时失败");
    }
    FConnected = true;
    if (FSendThread) {
        WriteLog("FSendThread <> nil");
        FSendThread.reset();
    }
    FSendThread = std::make_unique<TSendThread>(*this, FSocket);
    FStarted = true;
    return 0;
}

void TSocketMgr::Stop() {
    if (!FStarted) {
        WriteLog("--------->>TSocketMgr.Stop Begin-------------Begin");
        return;
    }
    WriteLog("--------->>TSocketMgr.Stop Begin");
    // Shut down first so that a send or receive under way fails at once; the descriptor is
    // closed only after the thread has ended, so it cannot be reused under the thread.
    if (FSocket >= 0) {
        ::shutdown(FSocket, SHUT_RDWR);
        DebugTrace("Server:关闭SOCKET");
    }
    FStarted = false;
    FConnected = false;
    if (FSendThread) {
        DebugTrace("FSendThread <> nil");
        try {
            FSendThread.reset();
        } catch (const std::exception& e) {
            WriteLog(std::string("---->>Send Thread Error") + e.what());
        }
    }
    if (FSocket >= 0) {
        ::close(FSocket);
        FSocket = -1;
    }
    WriteLog("--------->>TSocketMgr.Stop End");
}

} // namespace kastrel::client
