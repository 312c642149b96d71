#include "transfer/send/uCopyEngine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/platform/uFileIo.h"
#include "common/platform/uFileTimes.h"
#include "common/platform/uPath.h"
#include "common/uFileUtil.h"
#include "common/uFolderLinks.h"
#include "common/uLog.h"
#include "common/uPaths.h"

namespace kastrel::client {

namespace {

namespace fs = std::filesystem;

enum class TCopyResult { Copied, Exists, Failed };

constexpr std::size_t COPY_CHUNK = 1 << 20;

bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const long long w = WriteFd(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The target is a regular file with the source's size and bytes: a copy made already, by an
// earlier attempt of the same task for instance.
bool SameContent(const std::string& source, const std::string& target) {
    TFileFacts a, b;
    if (!PathFactsOf(source, a) || !PathFactsOf(target, b, false) || !a.regular || !b.regular ||
        a.size != b.size)
        return false;
    int fa = OpenFile(source, TFileMode::Read);
    int fb = OpenFile(target, TFileMode::ReadNoFollow);
    bool same = fa >= 0 && fb >= 0;
    std::vector<char> x(COPY_CHUNK), y(COPY_CHUNK);
    while (same) {
        const long long n = ReadFd(fa, x.data(), x.size());
        const long long m = n > 0 ? ReadFd(fb, y.data(), static_cast<std::size_t>(n)) : 0;
        if (n < 0 || m != n || (n > 0 && std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0))
            same = false;
        if (n <= 0) break;
    }
    if (fa >= 0) CloseFd(fa);
    if (fb >= 0) CloseFd(fb);
    return same;
}

// A regular file at target with the source's size and modification time: the copy of the
// source as it is now (a copy carries its source's time).
bool SameSizeAndTime(const std::string& source, const std::string& target) {
    TFileFacts a, b;
    return PathFactsOf(source, a) && PathFactsOf(target, b, false) && a.regular && b.regular &&
           a.size == b.size && a.modifiedNs == b.modifiedNs;
}

// Copies one file. The target must not exist, unless replaceChanged allows a regular file
// whose size or time differs from the source's to be replaced (one with the same size and
// time is Exists). The data goes to a hidden file beside the target that takes the target's
// name only when complete, so an interrupted copy never looks like a finished one to a later
// attempt.
TCopyResult CopyFileNoReplace(const std::string& source, const std::string& target,
                              const std::atomic<int>& cancel, bool replaceChanged = false) {
    std::error_code ec;
    bool replace = false;
    const fs::path t = PathOf(target);
    if (fs::exists(fs::symlink_status(t, ec))) {
        if (!replaceChanged || SameSizeAndTime(source, target)) return TCopyResult::Exists;
        if (!fs::is_regular_file(fs::symlink_status(t, ec))) {
            WriteLog("Copy File Fail, Other File There---->>" + target);
            return TCopyResult::Failed;
        }
        replace = true;
    }
    int in = OpenFile(source, TFileMode::Read);
    if (in < 0) {
        WriteLog("Copy File Fail---->>" + source + " (" + std::strerror(errno) + ")");
        return TCopyResult::Failed;
    }
    TFileFacts st;
    if (!FileFactsOf(in, st) || !st.regular) {
        CloseFd(in);
        WriteLog("Copy File Fail---->>" + source + " (not a regular file)");
        return TCopyResult::Failed;
    }
    std::string partName = ".";
    partName += Utf8Of(t.filename());
    partName += ".kastrel-part";
    const std::string part = Utf8Of(t.parent_path() / PathOf(partName));
    int out = OpenFile(part, TFileMode::Replace, st.permissions);
    if (out < 0) {
        WriteLog("Copy File Fail---->>" + target + " (" + std::strerror(errno) + ")");
        CloseFd(in);
        return TCopyResult::Failed;
    }
    bool ok = true;
    std::vector<char> buf(COPY_CHUNK);
    for (;;) {
        if (cancel.load() != 0) {
            ok = false;
            break;
        }
        const long long n = ReadFd(in, buf.data(), buf.size());
        if (n < 0) {
            WriteLog("Copy File Fail---->>" + source + " (" + std::strerror(errno) + ")");
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!WriteAll(out, buf.data(), static_cast<std::size_t>(n))) {
            WriteLog("Copy File Fail---->>" + target + " (" + std::strerror(errno) + ")");
            ok = false;
            break;
        }
    }
    CloseFd(in);
    if (ok) SetFileTimes(out, st.accessNs, st.modifiedNs);
    if (CloseFd(out) != 0) ok = false;
    TCopyResult result = TCopyResult::Failed;
    if (ok) {
        if (replace) {
            if (RenameReplacing(part, target) == 0) {
                WriteLog("Copy File Changed, Copied Again---->>" + target);
                return TCopyResult::Copied;
            }
            WriteLog("Copy File Fail---->>" + target + " (" + std::strerror(errno) + ")");
            RemoveFile(part);
            return TCopyResult::Failed;
        }
        const int err = RenameNoReplace(part, target);
        if (err == 0) return TCopyResult::Copied;
        result = err == EEXIST ? TCopyResult::Exists : TCopyResult::Failed;
        if (result == TCopyResult::Failed)
            WriteLog("Copy File Fail---->>" + target + " (" + std::strerror(err) + ")");
    }
    RemoveFile(part);
    return result;
}

// Copies a folder tree. Files that exist at the target already are kept and skipped; any
// other failure fails the copy, so an incomplete course is never reported as copied.
bool CopyTree(const std::string& source, const std::string& target, const std::atomic<int>& cancel,
              bool replaceChanged) {
    std::error_code ec;
    fs::directory_iterator it(PathOf(source), ec);
    if (ec) {
        WriteLog("Copy Folder Fail---->>" + source + " (" + ec.message() + ")");
        return false;
    }
    if (!fs::is_directory(PathOf(target), ec)) {
        fs::create_directories(PathOf(target), ec);
        if (ec) {
            WriteLog("Copy Folder Fail---->>" + target + " (" + ec.message() + ")");
            return false;
        }
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = Utf8Of(it->path().filename());
        const std::string from = JoinPath(source, name);
        const std::string to = JoinPath(target, name);
        if (SkipFolderLink(from)) continue;
        if (it->is_directory(ec)) {
            if (!CopyTree(from, to, cancel, replaceChanged)) return false;
        } else if (CopyFileNoReplace(from, to, cancel, replaceChanged) == TCopyResult::Failed) {
            return false;
        }
    }
    if (ec) {
        WriteLog("Copy Folder Fail---->>" + source + " (" + ec.message() + ")");
        return false;
    }
    return true;
}

} // namespace

TCopyFileThread::TCopyFileThread(TNotifyFn notify)
    : FNotify(std::move(notify)), FThread([this] { Execute(); }) {}

TCopyFileThread::~TCopyFileThread() {
    FCancel = 1;
    {
        std::lock_guard<std::mutex> lk(FMutex);
        FEnd = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
}

void TCopyFileThread::SetJob(const std::string& source, const std::string& target, bool pending, int mode) {
    {
        std::lock_guard<std::mutex> lk(FMutex);
        FSource = source;
        FTarget = target;
        FPending = pending;
        FMode = mode;
    }
    FWake.notify_all();
}

void TCopyFileThread::SetCancel(int value) {
    FCancel = value;
}

bool TCopyFileThread::Pending() const {
    std::lock_guard<std::mutex> lk(FMutex);
    return FPending;
}

void TCopyFileThread::Execute() {
    std::unique_lock<std::mutex> lk(FMutex);
    for (;;) {
        // A job with an empty source or target stays pending untouched until SetJob changes it.
        FWake.wait(lk, [this] {
            if (FEnd) return true;
            if (!FPending) return false;
            if (FMode != COPY_MODE_FILE && FMode != COPY_MODE_FOLDER) return true;
            return !FSource.empty() && !FTarget.empty();
        });
        if (FEnd) return;
        const std::string source = FSource;
        const std::string target = FTarget;
        const int mode = FMode;
        const bool replaceChanged = FReplaceChanged.load();
        lk.unlock();
        bool ok = false;
        if (mode == COPY_MODE_FILE) {
            const TCopyResult r = CopyFileNoReplace(source, target, FCancel, replaceChanged);
            // A retry (after a refused registration, say) finds its own earlier copy: a target
            // with the same bytes (or, when changed files are replaced, the same size and time)
            // is the copy; otherwise one with other bytes is never replaced.
            ok = r == TCopyResult::Copied ||
                 (r == TCopyResult::Exists && (replaceChanged || SameContent(source, target)));
            if (r == TCopyResult::Exists)
                WriteLog((ok ? "Copy File Exists Already---->>" : "Copy File Fail, Other File There---->>") +
                         target);
        } else if (mode == COPY_MODE_FOLDER)
            ok = CopyTree(source, target, FCancel, replaceChanged);
        lk.lock();
        // A SetJob that came in meanwhile is a new job; this result belongs to the old one.
        FPending = false;
        lk.unlock();
        if (FNotify) FNotify(ok ? NOTIFY_DONE : NOTIFY_COPY_FAILED);
        lk.lock();
    }
}

} // namespace kastrel::client
