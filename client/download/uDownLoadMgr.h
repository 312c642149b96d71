#pragma once
// The download engine: fetches the files of one course, named relative to a base URL, into
// a local folder, in 1 MiB ranges on a thread of its own (each piece of a range written as it
// arrives); keeps the job percentage, reports progress to the CMS and posts the outcome. One
// connection serves every HEAD and range request of a job. Qt-free: the outcome leaves
// through a callback the owner posts with.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/uHttpClient.h"
#include "transfer/uNotify.h"

namespace kastrel::client {

struct TDownLoadTiming {
    long long rangeSize = 1048576;
    int reportIntervalMs = 2000; // progress reports to the CMS at most this often
    int emptyAnswerTries = 3;    // answers without data before a file counts as failed
    int passErrorLimit = 3;      // passes broken by an error before the job ends as failed
    THttpClientOptions http;
};

// Called on the engine's thread: NOTIFY_DOWNLOAD_DONE (file empty) or NOTIFY_DOWNLOAD_FAILED
// (file = the last that failed).
using TDownLoadNotify = std::function<void(int code, const std::string& file)>;
// Sends one CMS report; the answer is ignored.
using TReportSender = std::function<void(const std::string& url)>;

// The sizes of a course's files by HEAD, several requests at a time, each worker on one
// kept-alive connection: sizes[entry] is the length or -1; the result is the sum of the known
// lengths. Entries that could leave the course folder are not asked.
long long LearnRemoteSizes(const std::string& baseURL, const std::vector<std::string>& entries,
                           std::map<std::string, long long>& sizes, const THttpClientOptions& options = {},
                           int connections = 16);

// The two percentage rules, on 64-bit sizes.
std::string FilePercent(long long size, long long done); // "25", "100"; size 0 counts as 1
int JobPercent(long long received, long long total);     // 0 while total is unknown

class TDownLoadMgr {
public:
    TDownLoadMgr(TDownLoadNotify notify, TReportSender report, TDownLoadTiming timing = {});
    // Stops a running job and joins its thread: nothing touches the manager afterwards.
    ~TDownLoadMgr();
    TDownLoadMgr(const TDownLoadMgr&) = delete;
    TDownLoadMgr& operator=(const TDownLoadMgr&) = delete;

    // Set before StartDownLoad and left alone until the outcome arrives.
    std::vector<std::string> FFileList;
    long long FTotalSize = 0;
    // Sizes already learned (SumRemoteSizes), by relative path; reused, not asked again.
    std::map<std::string, long long> FKnownSizes;

    void StartDownLoad(const std::string& saveFolder, const std::string& baseURL, const std::string& recordID,
                       const std::string& cmsIP, const std::string& cmsPort);
    // Asks the thread to stop and forgets it; the thread is joined by the next start or the
    // destructor. A stopped job posts no outcome.
    void StopDownLoad();
    // Stops a running job and waits for its thread (the program's exit).
    void StopAndJoin();
    bool Running() const { return FRunning; }

    // Read by the progress display on the main thread.
    int Percent() const { return FPercent.load(); }
    long long Received() const { return FReceived.load(); }
    // Bytes fetched over the program's life (for the metrics); never goes back.
    std::uint64_t ReceivedTotal() const { return FReceivedTotal.load(std::memory_order_relaxed); }
    // Connections the last job opened (1 when keep-alive held).
    long ConnectCount() const { return FConnects.load(); }

    // HEAD: the length, or -1 when the request fails or carries none.
    static long long GetRemoteFileSize(THttpClient& http, const std::string& url);

private:
    enum class TFileResult { Done, Missing, Empty, Failed, CannotCreate, Stopped };
    struct TPartialFile; // the file a download grows in
    void Execute();
    // Resolves the file's path and size, opens its partial file at the resume position,
    // fetches the ranges and renames the part to the file.
    TFileResult DownLoadFile(THttpClient& http, const std::string& entry, std::string& detail);
    TFileResult FetchRanges(THttpClient& http, const std::string& url, const std::string& entry,
                            TPartialFile& part, std::string& detail);
    static bool OpenPartial(TPartialFile& part, std::string& detail);
    static TFileResult RenamePartial(TPartialFile& part, const std::filesystem::path& target,
                                     std::string& detail);
    void ReportProgress(long long size, long long done, const std::string& file, const std::string& state);
    // The files an earlier, cut try of this job completed: skipped while unchanged on disk.
    void LoadCompleted();
    bool CompletedBefore(const std::string& rel, long long size, const std::filesystem::path& target) const;
    void RecordCompleted(const std::string& rel, long long size, const std::filesystem::path& target);
    // A good job leaves no partial folder; a failed one says what it keeps for the next try.
    void EndJob(bool good);
    std::filesystem::path PartialFolder() const;
    bool Stopping() const { return FTerminate.load(); }

    TDownLoadNotify FNotify;
    TReportSender FReport;
    TDownLoadTiming FTiming;

    // The job, written by the main thread before the start only.
    std::string FSaveFolder, FBaseURL, FRecordID, FCmsIP, FCmsPort;
    bool FRunning = false;
    std::thread FThread;
    std::atomic<bool> FTerminate{false};

    // Written by the job thread.
    std::string FLastFinished;
    std::chrono::steady_clock::time_point FLastReport;
    bool FReportRunning = false;
    std::atomic<long long> FReceived{0};
    std::atomic<std::uint64_t> FReceivedTotal{0};
    std::atomic<int> FPercent{0};
    std::atomic<long> FConnects{0};
    std::filesystem::path FLastFolder; // the folder made last in this job
    // The job's course paths by their case-folded form: Windows takes two names that differ
    // by case alone for one file, so the second would overwrite the first there.
    std::map<std::string, std::string> FFoldedNames;
    struct TCompleted {
        long long size;
        long long mtimeNs;
    };
    std::map<std::string, TCompleted> FCompleted; // by relative path
};

} // namespace kastrel::client
