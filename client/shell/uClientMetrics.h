#pragma once
// Dispatra's /metrics: the sending engine's bytes and files, the tasks by state, retries,
// registrations, delivery checks, downloads and the intake's HTTP requests, in the text
// exposition format. The task counts are taken on the main thread whenever the rows change;
// everything else is read from counters, so the HTTP thread that renders waits for nobody.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "client/texts/uLanguage.h"
#include "common/uMetrics.h"

namespace kastrel::client {

class ISendEngine;
class TDownLoadMgr;
struct TUploadCounters;

// The label of a row's state text: waiting, uploading, copying, failed, succeeded, other.
std::string TaskStateName(const std::string& stateText, const TStateTexts& texts);

class TClientMetrics {
public:
    struct TSources {
        const ISendEngine* sender = nullptr;
        const TUploadCounters* upload = nullptr;
        const TCounter* retries = nullptr;
        const TDownLoadMgr* download = nullptr;
        const THttpRequestCounts* http = nullptr;
    };

    TClientMetrics(std::string version, std::int64_t startedAt);

    // Main thread.
    void SetTasks(std::map<std::string, std::uint64_t> byState);
    // A download notification: 4 failed, 5 done, 6 record failed, 8 course list failed.
    void CountDownload(int code);

    std::string Render(const TSources& sources, std::int64_t now) const;

private:
    std::string FVersion;
    std::int64_t FStartedAt;
    mutable std::mutex FTasksLock;
    std::map<std::string, std::uint64_t> FTasks;
    TCounter FDownloadsDone, FDownloadsFailed, FRecordFailed, FCourseListFailed;
    // The sender's total can dip for a moment when a job starts; what was reported stays.
    mutable std::atomic<std::uint64_t> FSentSeen{0};
};

} // namespace kastrel::client
