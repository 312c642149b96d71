#include "transfer/send/uSendStream.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "common/platform/uFileIo.h"
#include "common/platform/uFileTimes.h"
#include "common/platform/uNet.h"
#include "common/platform/uSocketIo.h"
#include "common/uCodePage.h"
#include "common/uLog.h"
#include "common/uLogText.h"
#include "common/uPaths.h"
#include "common/uPlatform.h"
#include "transfer/uNotify.h"
#include "transfer/uProtocol.h"

namespace kastrel::client {

namespace {

bool IsSep(char c) {
    return c == '/' || c == '\\';
}

// Where the relative part of a listed path begins (after the base and any separators), or
// the file name's start when the path does not lie under the base.
std::size_t RelativeStart(const std::string& localBase, const std::string& localPath) {
    std::size_t i = 0;
    if (!localBase.empty() && localPath.size() > localBase.size() &&
        localPath.compare(0, localBase.size(), localBase) == 0 &&
        (IsSep(localBase.back()) || IsSep(localPath[localBase.size()])))
        i = localBase.size();
    else
        i = localPath.size() - ExtractFileName(localPath).size();
    while (i < localPath.size() && IsSep(localPath[i])) ++i;
    return i;
}

// Appends the relative part of a listed path in backslash form: one string, no temporaries
// (a re-run asks this for every file of the course).
void AppendRelative(std::string& out, const std::string& localBase, const std::string& localPath) {
    const std::size_t from = RelativeStart(localBase, localPath);
    const std::size_t at = out.size();
    out.append(localPath, from, std::string::npos);
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), '/', '\\');
}

// A key with no empty component is already in the form the task's records are named by.
bool IsCanonicalKey(const std::string& key) {
    if (key.empty() || key.front() == '\\' || key.back() == '\\') return false;
    return key.find("\\\\") == std::string::npos;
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
// A connection the server closed at once takes no more than the socket's buffers hold before
// the refusal comes back; one that ended after more had gone out was cut, which fails the job
// as a lost connection always did (its retry goes on from the server's copies).
constexpr std::int64_t REFUSED_MAX_BYTES = 8 << 20;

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

} // namespace

std::string RelativeOf(const std::string& localBase, const std::string& localPath) {
    std::string rel;
    AppendRelative(rel, localBase, localPath);
    return rel;
}

std::string TargetPathFor(const std::string& serverPath, const std::string& localBase,
                          const std::string& localPath) {
    // The target keeps the form of the server's own path: a Linux-hosted server names POSIX
    // folders, which backslashes would turn into rootless Windows paths.
    std::string rel = RelativeOf(localBase, localPath);
    if (serverPath.empty()) return rel;
    return JoinPath(serverPath, rel);
}

int PercentOf(std::int64_t accounted, std::int64_t total) {
    if (total <= 0) return 0;
    char text[64];
    std::snprintf(text, sizeof text, "%2.2f", static_cast<double>(accounted) / static_cast<double>(total));
    long long p = std::llround(std::strtod(text, nullptr) * 100.0);
    if (p >= 100) p = 99;
    if (p < 0) p = 0;
    return static_cast<int>(p);
}

// ---------------------------------------------------------------------------------------

namespace {
// The folder part of a listed path, separator included.
std::string_view FolderPart(const std::string& path) {
    const std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string_view() : std::string_view(path).substr(0, cut + 1);
}
} // namespace

TSendJob::TRun TSendJob::Take() {
    std::lock_guard<std::mutex> lk(FQueueLock);
    if (!FReturned.empty()) {
        TRun run = FReturned.front();
        FReturned.pop_front();
        return run;
    }
    TRun run{FNext, FNext};
    const std::size_t count = files->size();
    if (run.first >= count) return run;
    // A file of unknown size is taken alone, as a big one.
    auto sizeOf = [&](std::size_t i) {
        const std::int64_t s = i < sizes->size() ? (*sizes)[i] : -1;
        return s < 0 ? RUN_BYTES : s;
    };
    std::int64_t bytes = sizeOf(run.first);
    run.end = run.first + 1;
    if (bytes < RUN_BYTES) {
        const std::string_view folder = FolderPart((*files)[run.first]);
        while (run.end < count && run.end - run.first < RUN_FILES) {
            const std::int64_t next = sizeOf(run.end);
            if (next >= RUN_BYTES || bytes + next > RUN_BYTES || FolderPart((*files)[run.end]) != folder)
                break;
            bytes += next;
            ++run.end;
        }
    }
    FNext = run.end;
    return run;
}

TSendJob::TRun TSendJob::TakeReturned(int stream) {
    std::unique_lock<std::mutex> lk(FQueueLock);
    FStreams[static_cast<std::size_t>(stream)].waiting = true;
    FQueueChange.notify_all(); // a stream waiting for this one need not any more
    FQueueChange.wait(lk, [&] {
        return !FReturned.empty() || FTerminated.load() || FFailed.load() || !OthersMayHandBack(stream);
    });
    if (FReturned.empty() || FTerminated.load() || FFailed.load()) return {};
    FStreams[static_cast<std::size_t>(stream)].waiting = false;
    TRun run = FReturned.front();
    FReturned.pop_front();
    return run;
}

bool TSendJob::OthersMayHandBack(int stream) const {
    for (std::size_t i = 0; i < FStreams.size(); ++i) {
        const TStreamState& s = FStreams[i];
        if (static_cast<int>(i) != stream && !s.answered && !s.ended && !s.waiting) return true;
    }
    return false;
}

void TSendJob::Reset(std::size_t fileCount, int streamCount) {
    std::lock_guard<std::mutex> lk(FQueueLock);
    FNext = 0;
    FRemaining = fileCount;
    FStreamCount = std::max(1, streamCount);
    FStreams.assign(static_cast<std::size_t>(FStreamCount), TStreamState{});
    FReturned.clear();
    FAnyAnswered = false;
}

void TSendJob::Answered(int stream) {
    {
        std::lock_guard<std::mutex> lk(FQueueLock);
        FStreams[static_cast<std::size_t>(stream)].answered = true;
        FAnyAnswered = true;
    }
    FQueueChange.notify_all();
    Wake(); // a hand-back line may be due
}

void TSendJob::HandBack(int stream, const std::vector<TRun>& runs, std::size_t doneFiles,
                        std::int64_t accounted, const std::vector<TBegun>& begun) {
    {
        std::lock_guard<std::mutex> lk(FQueueLock);
        for (const TBegun& b : begun) FBegun[b.first] = b.second;
        TStreamState& s = FStreams[static_cast<std::size_t>(stream)];
        for (TRun run : runs) {
            run.returned = true;
            FReturned.push_back(run);
            s.handedBack += run.end - run.first;
        }
        s.ended = true;
        FRemaining.fetch_add(doneFiles);
        FAccounted.fetch_sub(accounted);
    }
    FQueueChange.notify_all();
    Wake();
}

std::optional<TOneRegistry::TSendStart> TSendJob::ReturnedStart(const std::string& fileKey) const {
    std::lock_guard<std::mutex> lk(FQueueLock);
    auto found = FBegun.find(fileKey);
    if (found == FBegun.end()) return std::nullopt;
    return found->second;
}

std::vector<std::string> TSendJob::HandBackLines() {
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> lk(FQueueLock);
    if (!FAnyAnswered) return lines;
    for (std::size_t i = 0; i < FStreams.size(); ++i) {
        TStreamState& s = FStreams[i];
        if (s.handedBack == 0 || s.logged) continue;
        s.logged = true;
        lines.push_back("Upload stream " + std::to_string(i + 1) + " to " + server +
                        " closed before the server answered on it (the server refuses connections above "
                        "its [Security] MaxConnectionsPerPeer): its " +
                        std::to_string(s.handedBack) + " files go over the other connections");
    }
    return lines;
}

void TSendJob::QueueChanged() {
    // Taken once so that a stream between its check and its wait does not miss the change.
    { std::lock_guard<std::mutex> lk(FQueueLock); }
    FQueueChange.notify_all();
}

void TSendJob::Account(std::int64_t bytes) {
    const std::int64_t now = FAccounted.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    // The percentage's thread is woken only when its figure moves: at most a hundred times.
    const int p = PercentOf(now, totalSize);
    int shown = FShownPercent.load(std::memory_order_relaxed);
    while (p > shown)
        if (FShownPercent.compare_exchange_weak(shown, p)) {
            Wake();
            break;
        }
}

void TSendJob::Terminate() {
    FTerminated = true;
    QueueChanged();
    Wake();
}

void TSendJob::Fail(int code) {
    {
        std::lock_guard<std::mutex> lk(FLock);
        if (!FFailed.load()) FFailureCode = code;
        FFailed = true;
        FEventPending = true;
    }
    FEvent.notify_all();
    QueueChanged();
}

int TSendJob::FailureCode() const {
    std::lock_guard<std::mutex> lk(FLock);
    return FFailureCode;
}

void TSendJob::WaitEvent(int ms) {
    std::unique_lock<std::mutex> lk(FLock);
    FEvent.wait_for(lk, std::chrono::milliseconds(ms), [this] { return FEventPending; });
    FEventPending = false;
}

void TSendJob::StreamEnded(int stream) {
    {
        std::lock_guard<std::mutex> lk(FQueueLock);
        FStreams[static_cast<std::size_t>(stream)].ended = true;
    }
    FQueueChange.notify_all();
    {
        std::lock_guard<std::mutex> lk(FLock);
        ++FEnded;
        FEventPending = true;
    }
    FEvent.notify_all();
}

int TSendJob::EndedStreams() const {
    std::lock_guard<std::mutex> lk(FLock);
    return FEnded;
}

void TSendJob::Wake() {
    {
        std::lock_guard<std::mutex> lk(FLock);
        FEventPending = true;
    }
    FEvent.notify_all();
}

// ---------------------------------------------------------------------------------------

TSendStream::TSendStream(TSendJob& job, TSocket socket, int index)
    : FJob(job), FSocket(socket), FIndex(index), FWindow(job.timings.windowFiles, job.timings.windowBytes),
      FWire(
          socket, [this](std::uint8_t command, const std::string& body) { OnServerPacket(command, body); },
          [this](std::string line) { Trace(std::move(line)); }, [this] { FlushTrace(); }, job.sentBytes) {
    FLastFlush = TickMs();
    FThread = std::thread([this] { Run(); });
}

TSendStream::~TSendStream() {
    if (FThread.joinable()) FThread.join();
}

void TSendStream::FlushTrace() {
    if (FTrace.empty()) return;
    DebugTraceLines(FTrace);
    FTrace.clear();
}

void TSendStream::Run() {
    bool ok = true;
    try {
        ok = Work();
    } catch (const std::exception& e) {
        Trace(std::string("发送线程意外退出") + e.what());
        Fail(NOTIFY_SEND_FAILED);
        ok = false;
    }
    // A stream with nothing left to send closes now rather than idling until the job ends.
    if (ok && !Terminated()) ShutdownSocket(FSocket);
    FlushTrace();
    // Its send-start records reach the writer before another stream's confirmations of the
    // same files can clear them.
    FlushRecords();
    if (FRefused) FJob.HandBack(FIndex, FTaken, FDoneHere, FAccountedHere, FBegunHere);
    FJob.StreamEnded(FIndex);
}

bool TSendStream::Work() {
    while (!Terminated() && !FJob.Failed()) {
        TSendJob::TRun run = FJob.Take();
        if (run.Empty()) {
            // Before closing, this stream's own files are confirmed, and it stays for files a
            // refused stream may still hand back.
            if (Terminated()) return true;
            if (!ConfirmAll()) return false;
            run = FJob.TakeReturned(FIndex);
            if (run.Empty()) break;
        }
        if (!FWire.Heard()) FTaken.push_back(run);
        for (std::size_t i = run.first; i < run.end; ++i) {
            // The rest of a run is nobody's once the job has ended.
            if (Terminated() || FJob.Failed()) break;
            if (!SendFile(i, run.returned)) return false;
        }
    }
    if (Terminated()) return true; // stopped between two files: no outcome of its own
    return ConfirmAll();
}

bool TSendStream::ConfirmAll() {
    // The job is done only when every file sent has been confirmed; when another stream
    // failed, the files this one finished still count.
    if (!FWire.Flush()) {
        WriteLog("Send End Write File Fail---->>" +
                 (FWindow.Empty() ? std::string() : FWindow.Oldest().target));
        Fail(NOTIFY_SEND_FAILED);
        return false;
    }
    if (!WaitConfirmations(true)) {
        Fail(NOTIFY_SEND_FAILED);
        return false;
    }
    return true;
}

// One file; false ends the stream.
bool TSendStream::SendFile(std::size_t index, bool returned) {
    TFileSend f;
    f.localPath = &(*FJob.files)[index];
    const std::int64_t listed = index < FJob.sizes->size() ? (*FJob.sizes)[index] : -1;
    switch (PlanFile(f, listed, returned)) {
    case TPlan::Skip:
        return true;
    case TPlan::Stop:
        return false;
    case TPlan::Send:
        break;
    }
    // The stream that handed it back may have recorded a send start: the confirmation clears it.
    if (returned) f.hasStart = true;
    if (!OpenFile(f)) return false;
    TStreamed how = StreamFile(f);
    if (how == TStreamed::Failed) return false;
    return FinishFile(f, how);
}

// Whether the file goes out at all (a confirmed record of its size skips it), its target and
// where its send begins.
TSendStream::TPlan TSendStream::PlanFile(TFileSend& f, std::int64_t listedSize, bool returned) {
    const std::string& localPath = *f.localPath;
    f.fileKey.reserve(FJob.taskKey.size() + 1 + localPath.size());
    f.fileKey = FJob.taskKey;
    f.fileKey += '\\';
    AppendRelative(f.fileKey, FJob.localBase, localPath);
    std::string canonicalKey;
    const std::string& key =
        IsCanonicalKey(f.fileKey) ? f.fileKey : (canonicalKey = TOneRegistry::CanonicalKey(f.fileKey));
    auto found = FJob.records.find(key);
    const bool recordedBefore = found != FJob.records.end();
    const bool trace = TraceWanted();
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
        if (trace) Trace(ExtractFileName(localPath) + "---End" + std::to_string(recorded));
        if (f.local.size >= 0 && f.local.size == recorded) {
            Account(f.local.size);
            if (trace) Trace("文件在服务器中已经存在" + localPath + "---" + std::to_string(FJob.Accounted()));
            FileDone();
            return TPlan::Skip;
        }
        // Not skipped after all: the file as it is now, for the send and its start record.
        if (listedSize >= 0) f.local = StatLocal(localPath);
    }
    f.target = TargetPathFor(FJob.serverPath, FJob.localBase, localPath);
    f.wirePath = Utf8ToCodePage(f.target, FJob.codePage);
    if (f.wirePath.size() > wire::MAX_PATH_BYTES)
        throw std::runtime_error("target path longer than " + std::to_string(wire::MAX_PATH_BYTES) +
                                 " bytes: " + f.target);
    if (recordedBefore) {
        Trace("发送对比：" + localPath);
        FWire.Out() += wire::EncodeCompare(f.wirePath);
        ++FComparesSent;
    }
    if (trace) Trace("注册表读出的大小：" + std::to_string(recorded));
    if (recorded > 0) Trace("件已上传，文件的起始地址0" + f.target);

    // A file whose sending began in an earlier attempt goes on where the server's copy ends,
    // when it is still the same file.
    // A file handed back goes on from what the stream that began it left on the server.
    std::optional<TOneRegistry::TSendStart> begun;
    if (!recordedBefore && returned) begun = FJob.ReturnedStart(f.fileKey);
    auto started = recordedBefore ? FJob.starts.end() : FJob.starts.find(key);
    if (!begun && started != FJob.starts.end()) begun = started->second;
    if (begun) f.hasStart = true;
    if (begun && f.local.size >= 0) {
        Trace("发送对比：" + localPath);
        std::optional<std::int64_t> serverSize = AskServerSize(f.wirePath);
        if (FFailed) return TPlan::Stop;
        f.offset = ResumeOffset(*begun, f.local, serverSize);
        Trace("Resume at " + std::to_string(f.offset) + "---" + f.target);
        if (f.offset > 0) FJob.resumed->Add(localPath);
    }
    // A file recorded before may have had a start recorded then; its confirmation clears it.
    if (recordedBefore) f.hasStart = true;
    return TPlan::Send;
}

// Opens the local file at the send's start, waits for room in the window and tells the server
// to create (or continue) the target.
bool TSendStream::OpenFile(TFileSend& f) {
    const std::string& localPath = *f.localPath;
    // The local file is opened before the server is told to create the target, so that a
    // missing source never truncates a copy the server already holds.
    if (!f.file.IsOpen() && f.local.size >= 0)
        f.file = TFileHandle(kastrel::OpenFile(localPath, TFileMode::Read));
    if (!f.file.IsOpen() || f.local.size < 0 || (f.offset > 0 && SeekFd(f.file.Fd(), f.offset) != f.offset)) {
        WriteLog("Create FileStream Fail---->>" + localPath);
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

    FWire.Out() += wire::EncodeStartWrite(f.wirePath, f.offset, !FJob.folderJob);
    if (f.offset == 0 && f.local.size >= FJob.timings.resumeMinBytes) {
        TOneRegistry::TSendRecord start;
        start.fileKey = f.fileKey;
        start.start = {f.local.size, f.local.mtimeNs};
        if (!FWire.Heard()) FBegunHere.emplace_back(f.fileKey, start.start);
        Record(std::move(start));
        FlushRecords(); // on its way to the store while the file's data goes out
        f.hasStart = true;
    }
    Account(f.offset);
    return true;
}

// The file's data, from its offset to its end; cut part-way when the job is stopped or
// another stream failed.
TSendStream::TStreamed TSendStream::StreamFile(TFileSend& f) {
    const std::string& localPath = *f.localPath;
    // Up to BLOCKS_PER_READ blocks are read at once and go out in one send call, each as its
    // own CMD_DATA: the bytes on the wire are those of one packet per block.
    if (FChunk.empty()) FChunk.resize(wire::CLIENT_BLOCK * BLOCKS_PER_READ);
    std::size_t n = ReadBlock(f.file.Fd(), FChunk.data(), FChunk.size(), localPath);
    if (TraceWanted()) Trace("发送文件-------------Begin" + localPath);
    const std::string fullHead = wire::EncodeDataHead(f.wirePath, wire::CLIENT_BLOCK);
    while (n > 0 && !Terminated()) {
        if (FJob.Failed()) return TStreamed::Cut;
        std::size_t full = n / wire::CLIENT_BLOCK;
        std::size_t tail = n % wire::CLIENT_BLOCK;
        bool ok = true;
        if (full > 0) {
            ok = FWire.SendBlocks(fullHead, FChunk.data(), full, wire::CLIENT_BLOCK);
            if (!ok && !f.startSent) {
                WriteLog("Send Start Write File Command Fail---->>" + f.target);
                Fail(NOTIFY_SEND_FAILED);
                return TStreamed::Failed;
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
            return TStreamed::Failed;
        }
        f.sent += static_cast<std::int64_t>(n);
        Account(static_cast<std::int64_t>(n));
        // A short read that reached the size measured at the start is the end: no further
        // read to find that out.
        n = n < FChunk.size() && f.offset + f.sent >= f.local.size
                ? 0
                : ReadBlock(f.file.Fd(), FChunk.data(), FChunk.size(), localPath);
    }
    return TStreamed::Whole;
}

// Ends the target on the server and puts the file in the window to await its confirmation.
bool TSendStream::FinishFile(TFileSend& f, TStreamed how) {
    FileDone();
    f.file.Close();
    if (TraceWanted()) Trace("发送文件-------------End" + *f.localPath);
    if (Terminated()) {
        // Cut mid-file: the file is incomplete on the server, so the job has failed.
        WriteLog("Send File Fail---->>" + f.target);
        Fail(NOTIFY_SEND_FAILED);
        return false;
    }
    // Another stream failed while this file went out: it stays incomplete on the server,
    // and the files before it are still confirmed (Work's end).
    if (how == TStreamed::Cut) return true;

    FWire.Out() += wire::EncodeEndWrite();
    FWindow.Push({f.fileKey, f.target, f.offset + f.sent, f.sent, f.hasStart});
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

std::optional<std::int64_t> TSendStream::AskServerSize(const std::string& wirePath) {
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
        long left = FJob.timings.confirmMs - static_cast<long>(TickMs() - begin);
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

bool TSendStream::WaitConfirmations(bool all) {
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
        if (TraceWanted()) Trace("----------1>>>>>Begin - RecvTime:" + std::to_string(elapsed));
        if (elapsed > static_cast<unsigned long long>(FJob.timings.confirmMs) || Terminated()) {
            Trace("Recv 超5秒没数据");
            WriteLog("Recv 超5秒没数据");
            WriteLog("Recv End Write File Fail---->>" + FWindow.Oldest().target);
            return false;
        }
        int left = FJob.timings.confirmMs - static_cast<int>(elapsed);
        if (FWire.Wait(left > 0 ? left : 0) == TSendWire::TWait::Failed) {
            Trace("Recv 接收包头数据失败");
            WriteLog("Recv 接收包头数据失败");
            WriteLog("Recv End Write File Fail---->>" + FWindow.Oldest().target);
            return false;
        }
    }
    return true;
}

void TSendStream::OnServerPacket(std::uint8_t command, const std::string& body) {
    if (!FAnswered) {
        FAnswered = true;
        FJob.Answered(FIndex);
    }
    if (command == wire::CMD_END_WRITE) {
        std::optional<TInFlight> f = FWindow.Confirm();
        if (!f) {
            Trace("Recv end-write answer with no file outstanding");
            return;
        }
        Trace("结束写文件返回值：---------End");
        FJob.confirmedFiles->fetch_add(1, std::memory_order_relaxed);
        // Only a size the server has confirmed lets a later attempt skip the file.
        TOneRegistry::TSendRecord r;
        r.fileKey = std::move(f->fileKey);
        r.delivered = true;
        r.size = f->size;
        r.mayHaveStart = f->hasStart;
        Record(std::move(r));
    } else if (command == wire::CMD_COMPARE) {
        ++FComparesAnswered;
        if (FComparesAnswered == FCompareAwaited && body.size() >= 8)
            FCompareAnswer = wire::GetInt64(reinterpret_cast<const unsigned char*>(body.data()));
    } else if (command == wire::CMD_REFUSED) {
        // The server closes the connection next; the task fails, and the log and its row say why.
        std::string reason = LogText(body);
        WriteLog("Upload refused by the server: " + reason +
                 " (a PC whose address changed: edit the task, which starts a new course folder)");
        FJob.resumed->Refused(std::move(reason));
    }
    // Keep-alives and anything else are skipped.
}

void TSendStream::Fail(int code) {
    FFailed = true;
    FWindow.Clear(); // unconfirmed files are sent again by a later attempt
    // Closed or reset at once, before the server said anything on it: not a failure of the
    // job while it has other streams; its files go back to them. A time-out is no refusal.
    if (code == NOTIFY_SEND_FAILED && FWire.PeerEnded() && !FWire.Heard() &&
        FWire.Handed() <= REFUSED_MAX_BYTES && FJob.StreamCount() > 1 && !Terminated()) {
        FRefused = true;
        return;
    }
    FJob.Fail(code);
}

void TSendStream::Record(TOneRegistry::TSendRecord record) {
    FPendingRecords.push_back(std::move(record));
    if (FPendingRecords.size() >= 256 || TickMs() - FLastFlush >= 250) FlushRecords();
}

void TSendStream::FlushRecords() {
    FlushTrace();
    FLastFlush = TickMs();
    if (!FPendingRecords.empty()) FJob.writer.Hand(FPendingRecords);
}

} // namespace kastrel::client
