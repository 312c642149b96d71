/*
 * Carries one conversion from path checks to a finished file. Start and Check share the checks in
 * Open; Start then hands the opened converter to a thread that waits for a gate slot, converts
 * into a part file and renames it over the target. The caller's thread and the worker share FStop
 * and FProgress, while FLock serialises Start and Stop.
 */
#include "transcode/uTransCodeJob.h"

#include "transcode/uTransCode.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace transcode {

namespace {

// The folder the target will be written to must exist and take new files.
bool FolderWritable(const std::string& target) {
    fs::path folder = fs::path(target).parent_path();
    // A bare name such as "out.mp4" has no parent path, so the current directory is checked.
    if (folder.empty()) folder = ".";
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// Compares device and inode, so links and different spellings of one path match; a target that
// does not exist yet never does.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

} // namespace

TTransCodeJob::TTransCodeJob(TJobGate& gate, TConvertSettings settings, TLogLine log)
    : FGate(gate), FSettings(std::move(settings)), FLog(std::move(log)) {}

TTransCodeJob::~TTransCodeJob() {
    Stop();
}

int TTransCodeJob::Open(const std::string& source, const std::string& target,
                        std::unique_ptr<TMp4Converter>& converter) {
    if (source.empty() || target.empty()) return TC_BAD_ARGUMENT;
    // "/data/" would pass the folder check, as its parent path is "/data", yet it names no file.
    if (target.back() == '/' || !FolderWritable(target)) return TC_TARGET_NOT_WRITABLE;
    if (SameFile(source, target)) return TC_TARGET_IS_SOURCE;
    converter = std::make_unique<TMp4Converter>(FStop);
    std::string why;
    int rc = converter->Open(source, FSettings.maxSourcePixels, why);
    if (rc != TC_OK) {
        FLog("TransCode: " + source + " refused (" + std::to_string(rc) + "): " + why);
        converter.reset();
    }
    return rc;
}

int TTransCodeJob::Check(const std::string& source, const std::string& target) {
    std::unique_ptr<TMp4Converter> converter;
    return Open(source, target, converter);
}

int TTransCodeJob::Start(const std::string& source, const std::string& target) {
    std::lock_guard lk(FLock);
    if (FStarted) return TC_ALREADY_STARTED;
    std::unique_ptr<TMp4Converter> converter;
    int rc = Open(source, target, converter);
    // FStarted is still false here, so a refused job can be started again.
    if (rc != TC_OK) return rc;
    FConverter = std::move(converter);
    FSource = source;
    FTarget = target;
    FStarted = true;
    FThread = std::thread([this] { Run(); });
    return TC_OK;
}

void TTransCodeJob::Run() {
    if (!FGate.Acquire(FStop)) return;
    const std::string part = PartName(FTarget);
    std::string error;
    bool ok = FConverter->Convert(
        part, FSettings, [this](int percent) { FProgress.store(percent); }, error);
    FConverter.reset(); // closes the source and the output before the rename
    bool renamed = false;
    // A stop that arrives after the last packet still discards the output.
    if (ok && !FStop.load()) {
        renamed = std::rename(part.c_str(), FTarget.c_str()) == 0;
        if (!renamed) error = "cannot rename " + part + " to " + FTarget + ": " + std::strerror(errno);
    }
    FGate.Release();
    if (renamed) {
        FProgress.store(100);
        return;
    }
    std::remove(part.c_str());
    if (FStop.load()) return; // stopped on request: not a failure
    FProgress.store(TC_PROGRESS_FAILED);
    FLog("TransCode: " + FSource + " -> " + FTarget + " failed: " + error);
}

void TTransCodeJob::Stop() {
    // Run never takes FLock, so joining while holding it cannot deadlock.
    std::lock_guard lk(FLock);
    if (!FThread.joinable()) return;
    FStop.store(true);
    // FStop must be set first, so that a woken waiter sees it.
    FGate.WakeAll();
    FThread.join();
}

} // namespace transcode
