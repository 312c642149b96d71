#pragma once
// Framelift's still picture in helper processes that stay alive between calls, so that a
// picture does not pay a process start. Calls overlap on request threads: each takes an
// idle helper or starts one, up to a bound, and waits for one beyond it. A helper that
// crashes or does not answer within the deadline is killed and the call fails as for an
// unreadable video; the next call gets a fresh helper.
#include "server/media/uMediaProcess.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kastrel::server::media {

class TFrameliftHelpers {
public:
    TFrameliftHelpers(std::string helper, int maxHelpers = 4,
                      std::chrono::milliseconds deadline = std::chrono::milliseconds(60000));
    ~TFrameliftHelpers();
    TFrameliftHelpers(const TFrameliftHelpers&) = delete;
    TFrameliftHelpers& operator=(const TFrameliftHelpers&) = delete;

    // GetVideoSaveJpg's contract, run in a helper; the reason of a failure is logged.
    int Grab(const char* path, int64_t* duration, int32_t* width, int32_t* height);

    // For tests: the pids of the idle helpers.
    std::vector<pid_t> IdlePids();

private:
    std::unique_ptr<TMediaProcess> Take(std::string& why, bool& fresh);
    void Give(std::unique_ptr<TMediaProcess> helper);

    std::string FHelper;
    int FMax;
    std::chrono::milliseconds FDeadline;
    std::mutex FLock;
    std::condition_variable FFreed;
    std::vector<std::unique_ptr<TMediaProcess>> FIdle;
    int FBusy = 0;
};

} // namespace kastrel::server::media
