#include "transfer/send/uSendEngine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "common/platform/uFileIo.h"
#include "common/platform/uFileTimes.h"
#include "common/platform/uSocketIo.h"
#include "common/uFileHandle.h"
#include "common/uLog.h"
#include "common/uLogText.h"
#include "common/uPaths.h"
#include "common/uPlatform.h"
#include "transfer/send/uConfirmWindow.h"
#include "transfer/send/uOneRegistry.h"
#include "transfer/send/uRecordWriter.h"
#include "transfer/send/uResumePlan.h"
#include "transfer/send/uSendWire.h"
#include "transfer/uProtocol.h"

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

// Reads up to len bytes (fewer only at the end of the file); throws on a read error.
std::size_t ReadBlock(int fd, char* buf, std::size_t len, const std::string& path) {
    std::size_t got = 0;
    while (got < len) {
        const long long n = ReadFd(fd, buf + got, len - got);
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
// Packets of small files are gathered up to this much before they go out together.
constexpr std::size_t GATHER_BYTES = 128 << 10;

TLocalState StateOf(const TFileFacts& facts) {
    if (!facts.regular) return {};
    return {static_cast<std::int64_t>(facts.size), static_cast<std::int64_t>(facts.modifiedNs)};
}
TLocalState StatLocal(const std::string& path) {
    TFileFacts facts;
    return PathFactsOf(path, facts) ? StateOf(facts) : TLocalState{};
}
TLocalState StatFd(int fd) {
    TFileFacts facts;
    return FileFactsOf(fd, facts) ? StateOf(facts) : TLocalState{};
}

// One file on its way through SendFile's steps.
struct TFileSend {
    std::string localPath;
    std::string fileKey;
    std::string target;      // the path on the server
    std::string wirePath;    // the target in the job's code page
    TLocalState local;       // size < 0: the file cannot be read
    std::int64_t offset = 0; // where the send begins: the server's copy of a resumed file
    TFileHandle file;
    std::int64_t sent = 0;
    bool startSent = false; // the start command goes out with the first data blocks
};

} // namespace

// One job's thread: works through the manager's list once and reports once.
class TSendThread {
public:
    TSendThread(TSocketMgr& mgr, TSocket socket)
        : FMgr(mgr), FTaskKey(mgr.FTaskKey), FRemaining(mgr.FFileList.size()),
          FWindow(mgr.FTimings.windowFiles, mgr.FTimings.windowBytes),
          FWire(
              socket,
              [this](std::uint8_t command, const std::string& body) { OnServerPacket(command, body); },
              [this](std::string line) { Trace(std::move(line)); }, [this] { FlushTrace(); },
              &mgr.FSentBytes) {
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
    bool SendFile(const std::string& localPath, std::int64_t listedSize);
    // The steps of SendFile. A step that returns false (Stop) has posted the job's outcome.
    enum class TPlan { Send, Skip, Stop };
    TPlan PlanFile(TFileSend& f, std::int64_t listedSize);
    bool OpenFile(TFileSend& f);
    bool StreamFile(TFileSend& f);
    bool FinishFile(TFileSend& f);
    // Sends a compare for the target and waits for its answer (confirmations that come
    // first are taken as they come); empty when the server does not answer in time.
    std::optional<std::int64_t> AskServerSize(const std::string& wirePath);
    // Waits for confirmations until the window has room (all: until it is empty).
    bool WaitConfirmations(bool all);
    void OnServerPacket(std::uint8_t command, const std::string& body);
    void Fail(int code) {
        FWorking = false;
        FWindow.Clear(); // unconfirmed files are sent again by a later attempt
        Post(code);
    }
    // Confirmed sizes reach the store before the caller hears of the outcome.
    void Post(int code) {
        FlushTrace();
        FlushRecords();
        FWriter.Wait();
        if (FMgr.FNotify) FMgr.FNotify(code);
    }
    void Record(TOneRegistry::TSendRecord record);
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

    TSocketMgr& FMgr;
    std::string FTaskKey;
    std::atomic<bool> FTerminated{false};
    std::mutex FIdleMutex;
    std::condition_variable FIdle;
    bool FWorking = true;
    std::size_t FRemaining;
    std::int64_t FAccounted = 0;
    TConfirmWindow FWindow;
    TSendWire FWire;
    // Compare packets sent and answered on this connection; the answer awaited is the one
    // whose number AskServerSize waits for.
    std::uint64_t FComparesSent = 0;
    std::uint64_t FComparesAnswered = 0;
    std::uint64_t FCompareAwaited = 0;
    std::optional<std::int64_t> FCompareAnswer;
    std::vector<char> FChunk; // file data read at once
    std::vector<std::string> FTrace;
    // The task's records, read once per job; records wait here for one transaction.
    std::unordered_map<std::string, std::string> FRecords;
    std::unordered_map<std::string, TOneRegistry::TSendStart> FStarts;
    bool FRecordsLoaded = false;
    std::vector<TOneRegistry::TSendRecord> FPendingRecords;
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
        FStarts = TOneRegistry::ReadSendStarts(FTaskKey);
        FRecordsLoaded = true;
        FLastFlush = TickMs();
    }
    const auto& list = FMgr.FFileList;
    for (std::size_t i = 0; i < list.size() && !Terminated() && FWorking; ++i) {
        if (!SendFile(list[i], i < FMgr.FFileSizes.size() ? FMgr.FFileSizes[i] : -1)) return;
    }
    if (!FWorking || Terminated()) return;
    // The job is done only when every file sent has been confirmed.
    if (!FWire.Flush()) {
        WriteLog("Send End Write File Fail---->>" +
                 (FWindow.Empty() ? std::string() : FWindow.Oldest().target));
        Fail(NOTIFY_SEND_FAILED);
        return;
    }
    if (!WaitConfirmations(true)) Fail(NOTIFY_SEND_FAILED);
}

// One file of the pass; false ends the pass.
bool TSendThread::SendFile(const std::string& localPath, std::int64_t listedSize) {
    TFileSend f;
    f.localPath = localPath;
    switch (PlanFile(f, listedSize)) {
    case TPlan::Skip:
        return true;
    case TPlan::Stop:
        return false;
    case TPlan::Send:
        break;
    }
    return OpenFile(f) && StreamFile(f) && FinishFile(f);
}

// Whether the file goes out at all (a confirmed record of its size skips it), its target and
// where its send begins.
TSendThread::TPlan TSendThread::PlanFile(TFileSend& f, std::int64_t listedSize) {
    const std::string& localPath = f.localPath;
    f.fileKey = FTaskKey + "\\" + RelativeOf(FMgr.FLocalBase, localPath);
    const std::string canonicalKey = TOneRegistry::CanonicalKey(f.fileKey);
    auto found = FRecords.find(canonicalKey);
    const bool recordedBefore = found != FRecords.end();
    // A file with a record is measured by name for the skip rule; any other is opened first
    // and measured through its descriptor.
    if (recordedBefore) {
        f.local = listedSize >= 0 ? TLocalState{listedSize, 0} : StatLocal(localPath);
    } else {
        f.file = TFileHandle(kastrel::OpenFile(localPath, TFileMode::Read));
        if (f.file.IsOpen()) f.local = StatFd(f.file.Fd());
    }

    std::int64_t recorded = 0;
    if (recordedBefore) {
        recorded = TOneRegistry::ParseFileSize(found->second, f.fileKey);
        Trace(ExtractFileName(localPath) + "---End" + std::to_string(recorded));
        if (f.local.size >= 0 && f.local.size == recorded) {
            FAccounted += f.local.size;
            Trace("文件在服务器中已经存在" + localPath + "---" + std::to_string(FAccounted));
            --FRemaining;
            return TPlan::Skip;
        }
        // Not skipped after all: the file as it is now, for the send and its start record.
        if (listedSize >= 0) f.local = StatLocal(localPath);
    }
    f.target = FMgr.TargetPathOf(localPath);
    f.wirePath = Utf8ToCodePage(f.target, FMgr.FCodePage);
    if (f.wirePath.size() > wire::MAX_PATH_BYTES)
        throw std::runtime_error("target path longer than " + std::to_string(wire::MAX_PATH_BYTES) +
                                 " bytes: " + f.target);
    if (recordedBefore) {
        Trace("发送对比：" + localPath);
        FWire.Out() += wire::EncodeCompare(f.wirePath);
        ++FComparesSent;
    }
    Trace("注册表读出的大小：" + std::to_string(recorded));
    if (recorded > 0) Trace("件已上传，文件的起始地址0" + f.target);

    // A file whose sending began in an earlier attempt goes on where the server's copy ends,
    // when it is still the same file.
    auto started = recordedBefore ? FStarts.end() : FStarts.find(canonicalKey);
    if (started != FStarts.end() && f.local.size >= 0) {
        Trace("发送对比：" + localPath);
        std::optional<std::int64_t> serverSize = AskServerSize(f.wirePath);
        if (!FWorking) return TPlan::Stop;
        f.offset = ResumeOffset(started->second, f.local, serverSize);
        Trace("Resume at " + std::to_string(f.offset) + "---" + f.target);
        if (f.offset > 0) {
            std::lock_guard<std::mutex> lk(FMgr.FResumedLock);
            FMgr.FResumed.push_back(localPath);
        }
    }
    return TPlan::Send;
}

// Opens the local file at the send's start, waits for room in the window and tells the server
// to create (or continue) the target.
bool TSendThread::OpenFile(TFileSend& f) {
    // The local file is opened before the server is told to create the target, so that a
    // missing source never truncates a copy the server already holds.
    if (!f.file.IsOpen() && f.local.size >= 0)
        f.file = TFileHandle(kastrel::OpenFile(f.localPath, TFileMode::Read));
    if (!f.file.IsOpen() || f.local.size < 0 || (f.offset > 0 && SeekFd(f.file.Fd(), f.offset) != f.offset)) {
        WriteLog("Create FileStream Fail---->>" + f.localPath);
        // The files before it still count: they go out and their confirmations are taken.
        if (FWire.Flush()) WaitConfirmations(true);
        Fail(NOTIFY_OPEN_FAILED);
        return false;
    }
    if (f.local.size - f.offset > (1 << 20)) AdviseSequential(f.file.Fd(), f.offset);

    // Room in the window first: nothing of this file goes out while it is full.
    if (FWindow.Full()) {
        if (!FWire.Flush()) {
            WriteLog("Send End Write File Fail---->>" + FWindow.Oldest().target);
            Fail(NOTIFY_SEND_FAILED);
            return false;
        }
        if (!WaitConfirmations(false)) {
            Fail(NOTIFY_SEND_FAILED);
            return false;
        }
    }

    FWire.Out() += wire::EncodeStartWrite(f.wirePath, f.offset, !FMgr.FFolderJob);
    if (f.offset == 0 && f.local.size >= FMgr.FTimings.resumeMinBytes) {
        TOneRegistry::TSendRecord start;
        start.fileKey = f.fileKey;
        start.start = {f.local.size, f.local.mtimeNs};
        Record(std::move(start));
        FlushRecords(); // on its way to the store while the file's data goes out
    }
    FAccounted += f.offset;
    return true;
}

// The file's data, from its offset to its end (or until the job is cut).
bool TSendThread::StreamFile(TFileSend& f) {
    // Up to BLOCKS_PER_READ blocks are read at once and go out in one send call, each as its
    // own CMD_DATA: the bytes on the wire are those of one packet per block.
    if (FChunk.empty()) FChunk.resize(wire::CLIENT_BLOCK * BLOCKS_PER_READ);
    std::size_t n = ReadBlock(f.file.Fd(), FChunk.data(), FChunk.size(), f.localPath);
    Trace("发送文件-------------Begin" + f.localPath);
    const std::string fullHead = wire::EncodeDataHead(f.wirePath, wire::CLIENT_BLOCK);
    while (n > 0 && !Terminated()) {
        std::size_t full = n / wire::CLIENT_BLOCK;
        std::size_t tail = n % wire::CLIENT_BLOCK;
        bool ok = true;
        if (full > 0) {
            ok = FWire.SendBlocks(fullHead, FChunk.data(), full, wire::CLIENT_BLOCK);
            if (!ok && !f.startSent) {
                WriteLog("Send Start Write File Command Fail---->>" + f.target);
                Fail(NOTIFY_SEND_FAILED);
                return false;
            }
            f.startSent = true;
        }
        // A short block is normally the file's last one: it goes out with what follows it.
        if (ok && tail > 0) {
            FWire.Out() += wire::EncodeDataHead(f.wirePath, tail);
            FWire.Out().append(FChunk.data() + full * wire::CLIENT_BLOCK, tail);
        }
        if (!ok) {
            WriteLog("Send File Fail---->>" + f.target);
            // Nothing is recorded: bytes handed to the socket are not bytes the server wrote.
            Fail(NOTIFY_SEND_FAILED);
            return false;
        }
        f.sent += static_cast<std::int64_t>(n);
        FAccounted += static_cast<std::int64_t>(n);
        FMgr.FPercent = PercentOf(FAccounted, FMgr.FTotalSize);
        // A short read that reached the size measured at the start is the end: no further
        // read to find that out.
        n = n < FChunk.size() && f.offset + f.sent >= f.local.size
                ? 0
                : ReadBlock(f.file.Fd(), FChunk.data(), FChunk.size(), f.localPath);
    }
    return true;
}

// Ends the target on the server and puts the file in the window to await its confirmation.
bool TSendThread::FinishFile(TFileSend& f) {
    --FRemaining;
    f.file.Close();
    Trace("发送文件-------------End" + f.localPath);
    if (Terminated()) {
        // Cut mid-file: the file is incomplete on the server, so the job has failed.
        WriteLog("Send File Fail---->>" + f.target);
        Fail(NOTIFY_SEND_FAILED);
        return false;
    }

    FWire.Out() += wire::EncodeEndWrite();
    FWindow.Push({f.fileKey, f.target, f.offset + f.sent, f.sent});
    // Small files gather in one send call; a full window or gathered batch goes out now.
    if (FWire.Pending() >= GATHER_BYTES || FWindow.Full()) {
        if (!FWire.Flush()) {
            WriteLog(f.startSent ? "Send End Write File Fail---->>" + f.target
                                 : "Send Start Write File Command Fail---->>" + f.target);
            Fail(NOTIFY_SEND_FAILED);
            return false;
        }
    }
    return true;
}

std::optional<std::int64_t> TSendThread::AskServerSize(const std::string& wirePath) {
    FWire.Out() += wire::EncodeCompare(wirePath);
    FCompareAwaited = ++FComparesSent;
    FCompareAnswer.reset();
    if (!FWire.Flush()) {
        WriteLog("发送文件对比信息失败");
        Trace("发送文件对比信息失败");
        Fail(NOTIFY_SEND_FAILED);
        return std::nullopt;
    }
    const auto begin = TickMs();
    while (FComparesAnswered < FCompareAwaited) {
        long left = FMgr.FTimings.confirmMs - static_cast<long>(TickMs() - begin);
        if (left <= 0 || Terminated()) break;
        if (FWire.Wait(static_cast<int>(left)) == TSendWire::TWait::Failed) {
            WriteLog("Recv 接收包头数据失败");
            Fail(NOTIFY_SEND_FAILED);
            return std::nullopt;
        }
    }
    FCompareAwaited = 0;
    if (!FCompareAnswer) Trace("Recv no compare answer, the file goes from its start");
    return FCompareAnswer;
}

bool TSendThread::WaitConfirmations(bool all) {
    if (FWindow.Empty()) return true;
    Trace("结束写文件返回值：---------Begin");
    // The limit runs from the start of the wait and again from each confirmation: a full
    // window waits for one file at a time, never for all of them within one limit.
    auto since = TickMs();
    std::size_t before = FWindow.Count();
    while (!FWindow.Empty() && (all || FWindow.Full())) {
        if (FWindow.Count() < before) {
            before = FWindow.Count();
            since = TickMs();
        }
        auto elapsed = TickMs() - since;
        Trace("----------1>>>>>Begin - RecvTime:" + std::to_string(elapsed));
        if (elapsed > static_cast<unsigned long long>(FMgr.FTimings.confirmMs) || Terminated()) {
            Trace("Recv 超5秒没数据");
            WriteLog("Recv 超5秒没数据");
            WriteLog("Recv End Write File Fail---->>" + FWindow.Oldest().target);
            return false;
        }
        int left = FMgr.FTimings.confirmMs - static_cast<int>(elapsed);
        if (FWire.Wait(left > 0 ? left : 0) == TSendWire::TWait::Failed) {
            Trace("Recv 接收包头数据失败");
            WriteLog("Recv 接收包头数据失败");
            WriteLog("Recv End Write File Fail---->>" + FWindow.Oldest().target);
            return false;
        }
    }
    return true;
}

void TSendThread::OnServerPacket(std::uint8_t command, const std::string& body) {
    if (command == wire::CMD_END_WRITE) {
        std::optional<TInFlight> f = FWindow.Confirm();
        if (!f) {
            Trace("Recv end-write answer with no file outstanding");
            return;
        }
        Trace("结束写文件返回值：---------End");
        FMgr.FConfirmedFiles.fetch_add(1, std::memory_order_relaxed);
        // Only a size the server has confirmed lets a later attempt skip the file.
        TOneRegistry::TSendRecord r;
        r.fileKey = std::move(f->fileKey);
        r.delivered = true;
        r.size = f->size;
        Record(std::move(r));
    } else if (command == wire::CMD_COMPARE) {
        ++FComparesAnswered;
        if (FComparesAnswered == FCompareAwaited && body.size() >= 8)
            FCompareAnswer = wire::GetInt64(reinterpret_cast<const unsigned char*>(body.data()));
    } else if (command == wire::CMD_REFUSED) {
        // The server closes the connection next; the task fails, and the log says why.
        WriteLog("Upload refused by the server: " + LogText(body) +
                 " (a PC whose address changed: edit the task, which starts a new course folder)");
    }
    // Keep-alives and anything else are skipped.
}

void TSendThread::Record(TOneRegistry::TSendRecord record) {
    FPendingRecords.push_back(std::move(record));
    if (FPendingRecords.size() >= 256 || TickMs() - FLastFlush >= 250) FlushRecords();
}

void TSendThread::FlushRecords() {
    FlushTrace();
    FLastFlush = TickMs();
    if (!FPendingRecords.empty()) FWriter.Hand(FPendingRecords);
}

// ---------------------------------------------------------------------------------------

TSocketMgr::TSocketMgr(TNotifyFn notify, TSendTimings timings)
    : FNotify(std::move(notify)), FTimings(timings) {}

TSocketMgr::~TSocketMgr() {
    if (FStarted) Stop();
    FSendThread.reset(); // waits for the thread
    if (FSocket != NO_SOCKET) CloseSocket(FSocket);
}

std::string TSocketMgr::TargetPathOf(const std::string& localPath) const {
    // The target keeps the form of the server's own path: a Linux-hosted server names POSIX
    // folders, which backslashes would turn into rootless Windows paths.
    std::string rel = RelativeOf(FLocalBase, localPath);
    if (FServerPath.empty()) return rel;
    return JoinPath(FServerPath, rel);
}

std::vector<std::string> TSocketMgr::ResumedFiles() const {
    std::lock_guard<std::mutex> lk(FResumedLock);
    return FResumed;
}

std::string TSocketMgr::ResumeKeyOf(const std::string& localPath) const {
    return FTaskKey + "\\" + RelativeOf(FLocalBase, localPath);
}

int TSocketMgr::Start(const std::string& host, const std::string& serverPath, int port,
                      const std::string& localBase) {
    if (FStarted) Stop();
    FPercent = 0;
    FSentEarlier += FSentBytes.exchange(0);
    {
        std::lock_guard<std::mutex> lk(FResumedLock);
        FResumed.clear();
    }
    FServerPath = serverPath;
    FLocalBase = localBase;
    if (FSocket == NO_SOCKET) {
        FSocket = OpenSocket(AF_INET, SOCK_STREAM, 0);
        if (FSocket == NO_SOCKET) {
            int code = LastSocketError();
            throw std::system_error(code, std::generic_category(),
                                    "创建套接字失败，错误代码：" + std::to_string(code));
        }
    }
    DebugTrace(host);
    if (!FBindIP.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, FBindIP.c_str(), &local.sin_addr) != 1 ||
            ::bind(FSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            WriteLog("Bind Local Address Fail---->>" + FBindIP + ": " + std::strerror(LastSocketError()));
            CloseSocket(FSocket);
            FSocket = NO_SOCKET;
            return 1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
        !ConnectWithin(FSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, FTimings.connectMs)) {
        // A socket whose connect failed cannot be connected again: the next Start makes a
        // fresh one.
        CloseSocket(FSocket);
        FSocket = NO_SOCKET;
        return 1;
    }
    SetNoDelay(FSocket);
    if (!SetSendTimeout(FSocket, FTimings.socketTimeoutMs)) {
        WriteLog("Setting Send Data OverTime Fail");
        DebugTrace("设置发送数据超时失败");
    }
    if (!SetRecvTimeout(FSocket, FTimings.socketTimeoutMs)) {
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
    if (FSocket != NO_SOCKET) {
        ShutdownSocket(FSocket);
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
    if (FSocket != NO_SOCKET) {
        CloseSocket(FSocket);
        FSocket = NO_SOCKET;
    }
    WriteLog("--------->>TSocketMgr.Stop End");
}

} // namespace kastrel::client
