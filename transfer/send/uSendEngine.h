#pragma once
// Dispatra's sending engine: an upload job goes to Receptra's upload port over one TCP
// connection or, with TSendTimings::streams, several at once; each connection's thread takes
// the next listed file and pushes it with start, data and end packets; the job's own thread
// reports the outcome once through the notify callback.
//
// Use from the main thread:
//   mgr.FFileList = {...}; mgr.FTotalSize = ...; mgr.FFolderJob = ...; mgr.FTaskKey = cwName;
//   TOneRegistry::AddTaskKey(cwName);
//   if (mgr.Start("192.168.1.5", "D:\\Store\\CW20261218", 1010, "/home/rec/Course1") != 0) ...;
//   ... read mgr.FPercent once a second ...
//   on any notification: mgr.Stop();
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/uSocketType.h"
#include "common/uCodePage.h"
#include "transfer/send/uSendStream.h"
#include "transfer/send/uSendTimings.h"
#include "transfer/uNotify.h"

namespace kastrel::client {

class TSendThread;

class TSocketMgr {
public:
    // notify receives NOTIFY_OPEN_FAILED, NOTIFY_SEND_FAILED or NOTIFY_DONE, once per job.
    explicit TSocketMgr(TNotifyFn notify, TSendTimings timings = {});
    // Stops the engine and waits for its threads.
    ~TSocketMgr();
    TSocketMgr(const TSocketMgr&) = delete;
    TSocketMgr& operator=(const TSocketMgr&) = delete;

    // Job settings: the caller writes them before Start and leaves them alone while the
    // job runs.
    std::vector<std::string> FFileList; // full local paths (native form), in sending order
    // The sizes the caller measured when it listed the files (FTotalSize is their sum), one
    // per entry of FFileList, or empty. A delivered file of that size is skipped without being
    // measured again; a file that is sent is measured when it is opened.
    std::vector<std::int64_t> FFileSizes;
    std::int64_t FTotalSize = 0;     // sum of the sizes of the listed files
    bool FFolderJob = false;         // true: the list came from a folder; false: one file
    std::string FTaskKey;            // the task's CW name: its key in the resume store
    int FCodePage = CP_UTF8_DEFAULT; // code page of the target paths on the wire
    // This PC's address the connection leaves from (dotted IPv4); empty: the system's choice.
    std::string FBindIP;

    // Progress 0..99 of the running job, written only by the job's thread.
    std::atomic<int> FPercent{0};
    // Bytes handed to the socket since Start: what a job really sent, resumed or not.
    std::atomic<std::int64_t> FSentBytes{0};
    // For the metrics, over the program's life: bytes of jobs before this one, and files the
    // server confirmed.
    std::atomic<std::int64_t> FSentEarlier{0};
    std::atomic<std::uint64_t> FConfirmedFiles{0};

    // host: dotted IPv4 ("LocalHost" is turned into "127.0.0.1" by the caller).
    // serverPath: the target folder on the server, in the server's form ("D:\Store\CW1").
    // localBase: the local folder cut from the front of each listed path; the rest is
    // appended to serverPath in serverPath's own separator style.
    // Returns 0 when connected and the thread runs, 1 when the connection cannot be made
    // within the connect time-out. Throws std::system_error when no socket can be created.
    int Start(const std::string& host, const std::string& serverPath, int port, const std::string& localBase);
    // Closes the connections and ends the job's threads (waits for them). Safe when stopped.
    void Stop();

    bool Started() const { return FStarted; }
    bool Connected() const { return FConnected; }

    // The target path of one listed file, as it goes on the wire (before the code page).
    std::string TargetPathOf(const std::string& localPath) const;
    // The resume-store key of one listed file: FTaskKey, a backslash and the file's path
    // relative to the local base in backslash form.
    std::string ResumeKeyOf(const std::string& localPath) const;
    // The files of the job since Start whose sending went on from the server's copy rather
    // than from their first byte: the ones worth checking before the course is registered.
    std::vector<std::string> ResumedFiles() const;
    // What the server said when it refused the job since Start (escaped for a log line);
    // empty when it refused nothing.
    std::string Refusal() const { return FResumed.Refusal(); }

private:
    friend class TSendThread;

    // A connected socket with the job's options, or NO_SOCKET (logged) when the connection
    // cannot be made.
    TSocket Connect(const std::string& host, int port);
    void CloseSockets();

    TNotifyFn FNotify;
    TSendTimings FTimings;
    std::vector<TSocket> FSockets; // the job's connections, the first one first
    std::mutex FLock;              // held by the job's thread while it runs
    bool FStarted = false;
    bool FConnected = false;
    std::string FServerPath;
    std::string FLocalBase;
    std::string FServerAddress; // host:port, for the log
    std::unique_ptr<TSendThread> FSendThread;
    TResumedFiles FResumed;
};

} // namespace kastrel::client
