#pragma once
// The transcoder's five functions with every conversion in a helper process of its own.
// receptrad's pool decides how many run at once (MaxJobs); a queued job's helper has only
// checked its source and waits for "go". A running job is killed past its deadline,
// counted from its "go". A helper that crashes, hangs or runs out of a limit ends its own
// job as failed (TC_PROGRESS_FAILED) with the cause in the log, and its partial output is
// removed.
#include "server/media/uMediaProcess.h"
#include "server/transcode/uTransCoder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kastrel::server::media {

struct TMediaTransCodeSettings {
    std::string helper;  // kastrel-media
    std::string library; // the transcoding library the helper loads
    std::string preset = "veryfast";
    int crf = 23;
    int audioKbps = 128;
    int maxWidth = 1920;
    int maxHeight = 1080;
    int64_t maxSourcePixels = 0;
    int maxJobs = 1;    // running at once
    int maxQueued = 32; // checked and waiting; more are refused with TC_TOO_MANY_JOBS
    // Deadline of a running job: floor + factor x the source's duration.
    std::chrono::milliseconds deadlineFloor{120000};
    double deadlineFactor = 6.0;
    // The start's check (open and probe) must answer within this.
    std::chrono::milliseconds checkTimeout{30000};
    // The output may grow to sizeFactor x the source's size + sizeMargin bytes.
    uint64_t sizeFactor = 4;
    uint64_t sizeMargin = 64ull << 20;
};

class TMediaTransCoder : public ITransCoder {
public:
    explicit TMediaTransCoder(TMediaTransCodeSettings settings);
    ~TMediaTransCoder() override; // kills every helper still running
    TMediaTransCoder(const TMediaTransCoder&) = delete;
    TMediaTransCoder& operator=(const TMediaTransCoder&) = delete;

    intptr_t CreateTransCodecObject() override;
    int StartConvert(intptr_t handle, const char* source, int a, int b, const char* target, int c) override;
    int GetProgressValues(intptr_t handle) override;
    int StopConvert(intptr_t handle) override;
    void DestoryTransCodecObject(intptr_t handle) override;

    // For tests: the helper's pid of a job that runs or waits, else -1.
    pid_t HelperPid(intptr_t handle);
    int Running();

private:
    enum class EState { Created, Queued, Running, Ended };
    struct TJob {
        std::string source, target;
        EState state = EState::Created;
        std::unique_ptr<TMediaProcess> process;
        std::atomic<int> progress{0};
        std::chrono::steady_clock::time_point startedAt;
        std::chrono::milliseconds deadline{0};
        bool stopAsked = false;
    };

    void Monitor();
    // Reads what the helper wrote; ends the job when it is done or gone. FLock held.
    void Drain(TJob& job);
    void End(TJob& job, int progress, const std::string& cause);
    void Schedule();
    std::shared_ptr<TJob> Find(intptr_t handle);

    TMediaTransCodeSettings FSettings;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::map<intptr_t, std::shared_ptr<TJob>> FJobs;
    intptr_t FNext = 1;
    bool FQuit = false;
    std::thread FMonitor;
};

} // namespace kastrel::server::media
