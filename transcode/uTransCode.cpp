// The exported functions: handles are checked against the live converters, so a stale or
// foreign handle is refused instead of followed, and no C++ exception leaves the library.
#include "transcode/uTransCode.h"

#include "transcode/uJobGate.h"
#include "transcode/uTransCodeJob.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <set>

namespace {

using transcode::TTransCodeJob;

struct TLibraryState {
    std::mutex lock;
    std::set<TTransCodeJob*> live;
    transcode::TConvertSettings settings;
    void (*log)(const char*) = nullptr;
    transcode::TJobGate gate{0};
};

TLibraryState& State() {
    static TLibraryState* state = [] {
        // The codecs' chatter stays out of the host program's standard error; failures reach
        // the log callback with their reason.
        av_log_set_level(AV_LOG_FATAL);
        return new TLibraryState; // lives to the end, so jobs freed late still find it
    }();
    return *state;
}

void LogLine(const std::string& line) {
    TLibraryState& s = State();
    void (*log)(const char*) = nullptr;
    {
        std::lock_guard lk(s.lock);
        log = s.log;
    }
    if (log)
        log(line.c_str());
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

// The job behind a handle, or nullptr. The caller owns the handle's lifetime: the set only
// tells live handles from others.
TTransCodeJob* Job(intptr_t handle) {
    TLibraryState& s = State();
    std::lock_guard lk(s.lock);
    auto* job = reinterpret_cast<TTransCodeJob*>(handle);
    return s.live.count(job) ? job : nullptr;
}

} // namespace

extern "C" int SetTransCodeOptions(const TTransCodeOptions* options) {
    constexpr int kFirstSize = static_cast<int>(offsetof(TTransCodeOptions, maxSourcePixels));
    if (!options || options->size < kFirstSize) return TC_BAD_ARGUMENT;
    TLibraryState& s = State();
    try {
        std::lock_guard lk(s.lock);
        s.settings.preset = options->preset && *options->preset ? options->preset : "veryfast";
        s.settings.crf = options->crf >= 0 && options->crf <= 51 ? options->crf : 23;
        s.settings.audioKbps = options->audioKbps > 0 ? options->audioKbps : 128;
        s.settings.maxWidth = options->maxWidth > 0 ? options->maxWidth : 0;
        s.settings.maxHeight = options->maxHeight > 0 ? options->maxHeight : 0;
        s.log = options->log;
        s.settings.maxSourcePixels =
            options->size >= static_cast<int>(sizeof(TTransCodeOptions)) ? options->maxSourcePixels : 0;
    } catch (...) {
        return TC_BAD_ARGUMENT;
    }
    s.gate.SetCapacity(options->maxJobs);
    return TC_OK;
}

extern "C" intptr_t CreateTransCodecObject(void) {
    TLibraryState& s = State();
    try {
        std::lock_guard lk(s.lock);
        auto* job = new TTransCodeJob(s.gate, s.settings, &LogLine);
        s.live.insert(job);
        return reinterpret_cast<intptr_t>(job);
    } catch (...) {
        return 0;
    }
}

extern "C" int StartConvert(intptr_t handle, const char* source, int, int, const char* target, int) {
    TTransCodeJob* job = Job(handle);
    if (!job) return TC_BAD_HANDLE;
    if (!source || !target) return TC_BAD_ARGUMENT;
    try {
        return job->Start(source, target);
    } catch (...) {
        return TC_SOURCE_UNREADABLE;
    }
}

extern "C" int CheckConvert(const char* source, const char* target) {
    if (!source || !target) return TC_BAD_ARGUMENT;
    TLibraryState& s = State();
    try {
        transcode::TConvertSettings settings;
        {
            std::lock_guard lk(s.lock);
            settings = s.settings;
        }
        TTransCodeJob job(s.gate, settings, &LogLine);
        return job.Check(source, target);
    } catch (...) {
        return TC_SOURCE_UNREADABLE;
    }
}

extern "C" int GetProgressValues(intptr_t handle) {
    TTransCodeJob* job = Job(handle);
    return job ? job->Progress() : -1;
}

extern "C" int StopConvert(intptr_t handle) {
    TTransCodeJob* job = Job(handle);
    if (!job) return TC_BAD_HANDLE;
    job->Stop();
    return TC_OK;
}

extern "C" void DestoryTransCodecObject(intptr_t handle) {
    TLibraryState& s = State();
    TTransCodeJob* job = nullptr;
    {
        std::lock_guard lk(s.lock);
        job = reinterpret_cast<TTransCodeJob*>(handle);
        if (!s.live.erase(job)) return;
    }
    delete job; // stops it first; outside the lock, so other jobs go on meanwhile
}
