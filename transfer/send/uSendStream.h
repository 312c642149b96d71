#pragma once
// One connection of an upload job, and what the connections of a job share. The job's files
// wait in one queue from which every stream takes the next file when it is ready for one, so
// the files (big ones too) spread over the streams as they come. Each stream keeps its own
// confirmation window, compare answers and pending records; the resume records and the skip
// rule stay per file.
//
// A connection the server closes before answering anything on it (a server at its limit of
// connections per address accepts and closes at once) hands its files back to the queue when
// the job has other streams; a stream with nothing left waits, before it closes, until no
// other stream can still hand files back.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/platform/uSocketType.h"
#include "common/uFileHandle.h"
#include "transfer/send/uConfirmWindow.h"
#include "transfer/send/uOneRegistry.h"
#include "transfer/send/uRecordWriter.h"
#include "transfer/send/uResumePlan.h"
#include "transfer/send/uSendTimings.h"
#include "transfer/send/uSendWire.h"

namespace kastrel::client {

// The part of a listed path below the local base in backslash form, without leading
// separators; the file's name alone when the path does not lie under the base.
std::string RelativeOf(const std::string& localBase, const std::string& localPath);
// The path on the server of one listed file: the relative part appended to serverPath in
// serverPath's own separator style.
std::string TargetPathFor(const std::string& serverPath, const std::string& localBase,
                          const std::string& localPath);
// "%2.2f" of the ratio read back, times 100; 100 shows as 99 while the engine runs.
int PercentOf(std::int64_t accounted, std::int64_t total);

// The files of a job whose sending went on from the server's copy, and what the server said
// when it refused the job.
class TResumedFiles {
public:
    void Refused(std::string reason) {
        std::lock_guard<std::mutex> lk(FLock);
        FRefusal = std::move(reason);
    }
    std::string Refusal() const {
        std::lock_guard<std::mutex> lk(FLock);
        return FRefusal;
    }
    void Add(const std::string& path) {
        std::lock_guard<std::mutex> lk(FLock);
        FFiles.push_back(path);
    }
    std::vector<std::string> List() const {
        std::lock_guard<std::mutex> lk(FLock);
        return FFiles;
    }
    void Clear() {
        std::lock_guard<std::mutex> lk(FLock);
        FFiles.clear();
        FRefusal.clear();
    }

private:
    mutable std::mutex FLock;
    std::vector<std::string> FFiles;
    std::string FRefusal;
};

// What the streams of one job read, take from and count into.
class TSendJob {
public:
    // Settings of the job, fixed while it runs.
    const std::vector<std::string>* files = nullptr;
    const std::vector<std::int64_t>* sizes = nullptr; // the listed sizes, or empty
    std::int64_t totalSize = 0;
    bool folderJob = false;
    int codePage = 0;
    TSendTimings timings;
    std::string taskKey;
    std::string serverPath;
    std::string localBase;
    std::string server; // host:port, for the log
    TResumedFiles* resumed = nullptr;
    std::atomic<std::int64_t>* sentBytes = nullptr;
    std::atomic<std::uint64_t>* confirmedFiles = nullptr;

    // The task's records, read once before the streams start and only read after.
    std::unordered_map<std::string, std::string> records;
    std::unordered_map<std::string, TOneRegistry::TSendStart> starts;
    TRecordWriter writer;

    // The queue: the next run of files [first, end) for one stream; empty when every file is
    // taken. A run is one file, or small files next to each other in one folder: streams
    // that create files in different folders do not queue on one folder's lock on the server.
    // Runs handed back by a refused stream come first.
    struct TRun {
        std::size_t first = 0, end = 0;
        bool returned = false; // handed back: a send-start record may exist for its files
        bool Empty() const { return first == end; }
    };
    TRun Take();
    // For a stream with nothing outstanding and the queue found empty: the next handed-back
    // run, as soon as one comes; empty once no other stream can still hand one back (each has
    // been answered, has ended or waits here too) or the job has ended.
    TRun TakeReturned(int stream);
    // A file skipped or ended; the job is done when none remains.
    void FileDone() { FRemaining.fetch_sub(1, std::memory_order_relaxed); }
    std::size_t Remaining() const { return FRemaining.load(); }
    void Reset(std::size_t fileCount, int streamCount = 1);
    int StreamCount() const { return FStreamCount; }
    // Limits of a run of small files.
    static constexpr std::size_t RUN_FILES = 128;
    static constexpr std::int64_t RUN_BYTES = 1 << 20;

    // Bytes of the job that count as done (sent, skipped or already on the server).
    void Account(std::int64_t bytes);
    std::int64_t Accounted() const { return FAccounted.load(); }

    // Stop: every stream ends at once (its send or wait fails, or it ends between files).
    void Terminate();
    bool Terminated() const { return FTerminated.load(); }
    // A stream failed: the job's outcome is the first failure's code; the other streams
    // take no further file.
    void Fail(int code);
    bool Failed() const { return FFailed.load(); }
    int FailureCode() const;

    // The first packet of any kind the server sent on a stream.
    void Answered(int stream);
    // A stream whose connection ended before any answer gives back every run it took:
    // doneFiles of them had counted as done and accounted bytes as sent.
    void HandBack(int stream, const std::vector<TRun>& runs, std::size_t doneFiles, std::int64_t accounted);
    // One log line per stream that handed its files back, once another stream has been
    // answered (they went over those); each line once.
    std::vector<std::string> HandBackLines();

    // For the thread that writes the percentage: waits until a stream has ended, the
    // percentage may have moved or the job was stopped, at most ms.
    void WaitEvent(int ms);
    void StreamEnded(int stream);
    int EndedStreams() const;

private:
    void Wake();
    void QueueChanged();
    bool OthersMayHandBack(int stream) const; // under FQueueLock

    struct TStreamState {
        bool answered = false;
        bool ended = false;
        bool waiting = false; // in TakeReturned: holds nothing it could hand back
        std::size_t handedBack = 0;
        bool logged = false;
    };

    std::mutex FQueueLock;
    std::condition_variable FQueueChange;
    // Guarded by FQueueLock.
    std::deque<TRun> FReturned;
    std::vector<TStreamState> FStreams;
    bool FAnyAnswered = false;
    int FStreamCount = 1;
    std::size_t FNext = 0; // guarded by FQueueLock
    std::atomic<std::size_t> FRemaining{0};
    std::atomic<std::int64_t> FAccounted{0};
    std::atomic<int> FShownPercent{0};
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFailed{false};
    mutable std::mutex FLock;
    std::condition_variable FEvent;
    bool FEventPending = false;
    int FFailureCode = 0;
    int FEnded = 0;
};

// One connection of a job and its thread.
class TSendStream {
public:
    // index: the stream's number in the job, for the log (0 is the first connection).
    TSendStream(TSendJob& job, TSocket socket, int index);
    ~TSendStream(); // waits for the thread
    TSendStream(const TSendStream&) = delete;
    TSendStream& operator=(const TSendStream&) = delete;

private:
    // One file on its way through the steps.
    struct TFileSend {
        const std::string* localPath = nullptr;
        std::string fileKey;
        std::string target;      // the path on the server
        std::string wirePath;    // the target in the job's code page
        TLocalState local;       // size < 0: the file cannot be read
        std::int64_t offset = 0; // where the send begins: the server's copy of a resumed file
        TFileHandle file;
        std::int64_t sent = 0;
        bool startSent = false; // the start command goes out with the first data blocks
        bool hasStart = false;  // a send-start record may be in the store for it
    };
    enum class TPlan { Send, Skip, Stop };
    enum class TStreamed { Whole, Cut, Failed };

    void Run();
    // Takes files until none is left or the job ends; false when this stream failed.
    bool Work();
    bool SendFile(std::size_t index, bool returned);
    // Sends what is gathered and waits until every file of this stream is confirmed; false
    // when this stream failed.
    bool ConfirmAll();
    // The steps of SendFile. A step that returns false (Stop) has failed the stream.
    TPlan PlanFile(TFileSend& f, std::int64_t listedSize);
    bool OpenFile(TFileSend& f);
    TStreamed StreamFile(TFileSend& f);
    bool FinishFile(TFileSend& f, TStreamed how);
    // Sends a compare for the target and waits for its answer (confirmations that come
    // first are taken as they come); empty when the server does not answer in time.
    std::optional<std::int64_t> AskServerSize(const std::string& wirePath);
    // Waits for confirmations until the window has room (all: until it is empty).
    bool WaitConfirmations(bool all);
    void OnServerPacket(std::uint8_t command, const std::string& body);
    void Fail(int code);
    // What this stream counts into the job, kept so that a refused stream can take it back.
    void Account(std::int64_t bytes) {
        FAccountedHere += bytes;
        FJob.Account(bytes);
    }
    void FileDone() {
        ++FDoneHere;
        FJob.FileDone();
    }
    void Record(TOneRegistry::TSendRecord record);
    void FlushRecords();
    // Trace lines are gathered and written together before anything that may wait (a send,
    // a receive, the store), so none is held back across a wait.
    void Trace(std::string line) { FTrace.push_back(std::move(line)); }
    void FlushTrace();
    bool Terminated() const { return FJob.Terminated(); }

    TSendJob& FJob;
    TSocket FSocket;
    int FIndex;
    TConfirmWindow FWindow;
    TSendWire FWire;
    // Compare packets sent and answered on this connection; the answer awaited is the one
    // whose number AskServerSize waits for.
    std::uint64_t FComparesSent = 0;
    std::uint64_t FComparesAnswered = 0;
    std::uint64_t FCompareAwaited = 0;
    std::optional<std::int64_t> FCompareAnswer;
    bool FFailed = false;   // this stream has failed the job, or was refused
    bool FAnswered = false; // a packet has come from the server on this connection
    bool FRefused = false;  // closed before any answer: its files go back to the queue
    std::vector<TSendJob::TRun> FTaken;
    std::size_t FDoneHere = 0;
    std::int64_t FAccountedHere = 0;
    std::vector<char> FChunk; // file data read at once
    std::vector<std::string> FTrace;
    std::vector<TOneRegistry::TSendRecord> FPendingRecords;
    unsigned long long FLastFlush = 0;
    unsigned long long FStartedAt = 0;
    std::thread FThread;
};

} // namespace kastrel::client
