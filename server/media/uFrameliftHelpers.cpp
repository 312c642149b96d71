/*
 * Gets a still picture from a video by handing the request to a pooled helper process. Grab
 * borrows a helper through Take, sends it one line, reads until the answer comes, and returns the
 * slot through Give. FIdle and FBusy are shared between threads under FLock, and idle and busy
 * helpers together stay within FMax.
 */
#include "server/media/uFrameliftHelpers.h"

#include "common/uLog.h"

#include <sstream>
#include <unistd.h>

namespace kastrel::server::media {

// A bound below 1 becomes 1, since with 0 Take would wait for a slot that can never exist.
TFrameliftHelpers::TFrameliftHelpers(std::string helper, int maxHelpers, std::chrono::milliseconds deadline)
    : FHelper(std::move(helper)), FMax(maxHelpers < 1 ? 1 : maxHelpers), FDeadline(deadline) {}

TFrameliftHelpers::~TFrameliftHelpers() {
    std::unique_lock lk(FLock);
    // A running Grab still uses these members, so the last slot must be back before they go.
    FFreed.wait(lk, [&] { return FBusy == 0; });
    FIdle.clear(); // their input closes and they end; the destructor reaps them
}

std::unique_ptr<TMediaProcess> TFrameliftHelpers::Take(std::string& why, bool& fresh) {
    fresh = false;
    {
        std::unique_lock lk(FLock);
        FFreed.wait(lk, [&] { return !FIdle.empty() || FBusy < FMax; });
        // The slot is counted before the lock is released, so the slow start below runs unlocked
        // and the bound still holds: with FMax 4 and four busy, a fifth caller waits.
        ++FBusy;
        while (!FIdle.empty()) {
            auto helper = std::move(FIdle.back());
            FIdle.pop_back();
            std::string how;
            if (!helper->Reap(how, false)) return helper; // still alive
        }
    }
    fresh = true;
    auto helper = TMediaProcess::Start(FHelper, {"grab", std::to_string(::getpid())}, why);
    // Give locks FLock itself, so it has to come after the block above. Without it a failed start
    // would use up the slot for good.
    if (!helper) Give(nullptr);
    return helper;
}

void TFrameliftHelpers::Give(std::unique_ptr<TMediaProcess> helper) {
    std::lock_guard lk(FLock);
    --FBusy;
    if (helper) FIdle.push_back(std::move(helper));
    // Wakes all waiters, because the destructor and Take wait on the same condition for different
    // things.
    FFreed.notify_all();
}

int TFrameliftHelpers::Grab(const char* path, int64_t* duration, int32_t* width, int32_t* height) {
    if (!path || !duration || !width || !height) return 1;
    const std::string video = path;
    // A newline in the path would split the request into two messages.
    if (video.find('\n') != std::string::npos) return 1;
    std::string line, rest;
    // A kept helper that died while idle fails before it read anything: the call then gets
    // one fresh helper. A fresh helper that fails is the video's doing.
    for (int attempt = 0;; ++attempt) {
        std::string why;
        bool fresh = false;
        auto helper = Take(why, fresh);
        if (!helper) {
            WriteLog("Framelift: " + video + ": " + why);
            return 1;
        }
        bool answered = helper->Send("grab " + video);
        // Set once, after the wait for a slot: log lines from the helper do not extend it.
        const auto until = std::chrono::steady_clock::now() + FDeadline;
        TLineReader::EResult r = TLineReader::EResult::Closed;
        while (answered) {
            r = helper->Out().Read(line, until);
            if (r != TLineReader::EResult::Line) break;
            if (Word(line, &rest) == "grab") break;
            if (Word(line) == "log") WriteLog("Framelift: " + rest);
        }
        if (answered && r == TLineReader::EResult::Line) {
            std::istringstream fields(rest);
            int result = 1;
            long long ms = 0;
            int w = 0, h = 0;
            fields >> result >> ms >> w >> h;
            std::string reason;
            // Takes the remainder with its spaces: "1 0 0 0 no video stream" gives result 1 and
            // the reason "no video stream".
            std::getline(fields >> std::ws, reason);
            *width = w;
            *height = h;
            if (result == 0)
                *duration = ms;
            else if (!reason.empty())
                WriteLog("Framelift: " + video + ": " + reason);
            Give(std::move(helper));
            return result == 0 ? 0 : 1;
        }
        helper->Kill();
        std::string how;
        helper->Reap(how, true);
        Give(nullptr);
        // A timeout is not retried, and attempt limits the loop to two rounds.
        if (!fresh && attempt == 0 && r == TLineReader::EResult::Closed) continue;
        WriteLog(
            "Framelift: " + video + ": the media helper " +
            (r == TLineReader::EResult::Timeout
                 ? "did not answer within " + std::to_string(FDeadline.count() / 1000) + " s and was killed"
                 : "ended (" + how + ")"));
        *width = 0;
        *height = 0;
        return 1;
    }
}

std::vector<pid_t> TFrameliftHelpers::IdlePids() {
    std::lock_guard lk(FLock);
    std::vector<pid_t> pids;
    for (const auto& h : FIdle) pids.push_back(h->Pid());
    return pids;
}

} // namespace kastrel::server::media
