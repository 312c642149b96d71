/*
 * Runs video conversions in helper processes, with a bound on how many run and how many wait.
 * StartConvert has a helper check the source and then hands it to the job; Schedule sends "go"
 * when a slot is free, and the Monitor thread reads the output through Drain and enforces
 * deadlines. A job moves from Created to Queued, usually Running, and then Ended, and End does the
 * closing work for jobs that got a helper. FLock guards FJobs and the job states, while progress
 * can be read without it.
 */
#include "server/media/uMediaTransCoder.h"

#include "common/uLog.h"
#include "transcode/uTransCode.h"

#include <algorithm>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace kastrel::server::media {

namespace {

using Clock = std::chrono::steady_clock;

// "a.mp4" gives "a.mp4.part"; End removes this file when a job does not reach 100.
std::string PartOf(const std::string& target) {
    return target + ".part";
}

} // namespace

TMediaTransCoder::TMediaTransCoder(TMediaTransCodeSettings settings) : FSettings(std::move(settings)) {
    // With no slot allowed, Schedule would never start a job.
    if (FSettings.maxJobs < 1) FSettings.maxJobs = 1;
    FMonitor = std::thread([this] { Monitor(); });
}

TMediaTransCoder::~TMediaTransCoder() {
    {
        std::lock_guard lk(FLock);
        FQuit = true;
    }
    FChanged.notify_all();
    // Joined without the lock, because Monitor needs it to leave its loop. That can take up to a
    // second if it is in its poll. Afterwards no other thread of this class touches the jobs ended
    // below.
    FMonitor.join();
    std::lock_guard lk(FLock);
    for (auto& [h, job] : FJobs)
        if (job->state != EState::Ended && job->process) End(*job, TC_PROGRESS_FAILED, "");
    FJobs.clear();
}

// The shared pointer keeps the job alive for the caller even if its handle is destroyed meanwhile.
std::shared_ptr<TMediaTransCoder::TJob> TMediaTransCoder::Find(intptr_t handle) {
    std::lock_guard lk(FLock);
    auto it = FJobs.find(handle);
    return it == FJobs.end() ? nullptr : it->second;
}

intptr_t TMediaTransCoder::CreateTransCodecObject() {
    std::lock_guard lk(FLock);
    const intptr_t h = FNext++;
    FJobs.emplace(h, std::make_shared<TJob>());
    return h;
}

// Blocks while the helper checks the source. TC_OK means that the job was accepted, not that it is
// converted; the unnamed int parameters are ignored.
int TMediaTransCoder::StartConvert(intptr_t handle, const char* source, int, int, const char* target, int) {
    auto job = Find(handle);
    if (!job) return TC_BAD_HANDLE;
    if (!source || !target || !*source || !*target) return TC_BAD_ARGUMENT;
    const std::string src = source, dst = target;
    if (src.find('\n') != std::string::npos || dst.find('\n') != std::string::npos) return TC_BAD_ARGUMENT;
    {
        std::lock_guard lk(FLock);
        // Test and change of state happen under one lock, so two calls cannot both start the same
        // handle.
        if (job->state != EState::Created) return TC_ALREADY_STARTED;
        int waiting = 0;
        for (const auto& [h, j] : FJobs) waiting += j->state == EState::Queued || j->state == EState::Running;
        // Jobs still in their check count too, as they are already Queued. With maxJobs 2 and
        // maxQueued 3, a sixth job is refused.
        if (waiting >= FSettings.maxJobs + FSettings.maxQueued) {
            WriteLog("TransCode: " + src + " refused: " + std::to_string(waiting) +
                     " jobs already wait or run");
            return TC_TOO_MANY_JOBS;
        }
        job->state = EState::Queued; // taken; the check below runs outside the lock
    }
    std::error_code ec;
    const auto srcSize = std::filesystem::file_size(src, ec);
    // A source of 1000 bytes with factor 2 and margin 500 gives 2500. If the size cannot be read,
    // only the margin remains.
    const uint64_t sizeLimit = (ec ? 0 : srcSize) * FSettings.sizeFactor + FSettings.sizeMargin;
    std::string why;
    // The process stays local during the check. Until it is moved into the job, Schedule and
    // Monitor skip the job because its process is null.
    auto process = TMediaProcess::Start(
        FSettings.helper,
        {"convert", std::to_string(::getpid()), FSettings.library, src, dst, FSettings.preset,
         std::to_string(FSettings.crf), std::to_string(FSettings.audioKbps),
         std::to_string(FSettings.maxWidth), std::to_string(FSettings.maxHeight),
         std::to_string(FSettings.maxSourcePixels), std::to_string(sizeLimit)},
        why);
    // A refused job is Ended, so another try needs a new handle.
    auto refuse = [&](int code) {
        std::lock_guard lk(FLock);
        job->state = EState::Ended;
        return code;
    };
    if (!process) {
        WriteLog("TransCode: " + src + ": " + why);
        return refuse(TC_NO_TRANSCODER);
    }
    // The check: the helper opens and probes the source in its sandbox.
    const auto until = Clock::now() + FSettings.checkTimeout;
    std::string line, rest;
    for (;;) {
        const auto r = process->Out().Read(line, until);
        if (r != TLineReader::EResult::Line) {
            process->Kill();
            std::string how;
            process->Reap(how, true);
            WriteLog("TransCode: " + src + " refused: the media helper " +
                     (r == TLineReader::EResult::Timeout
                          ? "did not answer its check within " +
                                std::to_string(FSettings.checkTimeout.count()) + " ms"
                          : "ended during its check (" + how + ")"));
            return refuse(TC_SOURCE_UNREADABLE);
        }
        const std::string word = Word(line, &rest);
        if (word == "log") {
            WriteLog(rest);
            continue;
        }
        if (word == "checked") break;
    }
    std::istringstream fields(rest);
    int code = TC_SOURCE_UNREADABLE;
    long long durationMs = 0;
    fields >> code >> durationMs;
    if (code != TC_OK) {
        std::string how;
        process->Reap(how, true);
        return refuse(code);
    }
    {
        // From here the job is visible to Schedule and Monitor, so source, target, process and
        // deadline are set under the same lock.
        std::lock_guard lk(FLock);
        job->source = src;
        job->target = dst;
        job->process = std::move(process);
        // The time allowed grows with the length: at factor 3, a source of 600000 ms adds 1800000
        // ms, or 30 minutes, to the floor. A duration of 0 leaves the floor alone.
        job->deadline =
            FSettings.deadlineFloor +
            std::chrono::milliseconds(static_cast<long long>(FSettings.deadlineFactor * durationMs));
        Schedule();
    }
    // Monitor sleeps without a time limit when it has nothing to watch, so it must be told of the
    // new job.
    FChanged.notify_all();
    return TC_OK;
}

int TMediaTransCoder::GetProgressValues(intptr_t handle) {
    auto job = Find(handle);
    return job ? job->progress.load() : -1;
}

int TMediaTransCoder::StopConvert(intptr_t handle) {
    auto job = Find(handle);
    if (!job) return TC_BAD_HANDLE;
    std::unique_lock lk(FLock);
    if (job->state == EState::Created || job->state == EState::Ended) return TC_OK;
    // Set before the message goes out, so that Drain takes the helper's end as a stop and not as a
    // failure.
    job->stopAsked = true;
    if (job->process) job->process->Send("stop");
    // The helper stops its library, which removes its partial output; one that does not
    // end in time is killed.
    if (!FChanged.wait_for(lk, std::chrono::seconds(5), [&] { return job->state == EState::Ended; }))
        End(*job, job->progress.load(), "");
    return TC_OK;
}

// Stops first, so that a running helper is gone before the handle is erased. An unknown handle
// changes nothing.
void TMediaTransCoder::DestoryTransCodecObject(intptr_t handle) {
    StopConvert(handle);
    std::lock_guard lk(FLock);
    FJobs.erase(handle);
}

pid_t TMediaTransCoder::HelperPid(intptr_t handle) {
    auto job = Find(handle);
    std::lock_guard lk(FLock);
    return job && job->process && job->state != EState::Ended ? job->process->Pid() : -1;
}

int TMediaTransCoder::Running() {
    std::lock_guard lk(FLock);
    int n = 0;
    for (const auto& [h, j] : FJobs) n += j->state == EState::Running;
    return n;
}

// The caller holds FLock. An empty cause keeps the log quiet, as for a stop or a success. The job
// stays in FJobs, so callers may go on iterating over it.
void TMediaTransCoder::End(TJob& job, int progress, const std::string& cause) {
    if (job.process) {
        std::string how;
        if (!job.process->Reap(how, false)) {
            job.process->Kill();
            job.process->Reap(how, true);
        }
        if (!cause.empty())
            WriteLog("TransCode: " + job.source + " -> " + job.target + " failed: " + cause + " (helper " +
                     how + ")");
        job.process.reset();
    }
    // A killed helper cannot clean up after itself.
    if (progress != 100) {
        std::error_code ec;
        std::filesystem::remove(PartOf(job.target), ec);
    }
    // A stopped job keeps its last progress, such as 42, and never shows a negative value; a
    // failed one shows the code passed in.
    job.progress.store(job.stopAsked && progress != 100 ? std::max(0, progress) : progress);
    job.state = EState::Ended;
    FChanged.notify_all();
}

// Needs FLock held and a process in the job. Handles every line already there and returns without
// waiting for more.
void TMediaTransCoder::Drain(TJob& job) {
    std::string line, rest;
    for (;;) {
        const auto r = job.process->Out().Poll(line);
        if (r == TLineReader::EResult::Timeout) return;
        if (r == TLineReader::EResult::Closed) {
            // The output closed without a result line, which is a failure unless a stop was asked.
            const int last = job.progress.load();
            End(job, job.stopAsked ? last : TC_PROGRESS_FAILED,
                job.stopAsked ? "" : "the media helper ended");
            return;
        }
        const std::string word = Word(line, &rest);
        if (word == "log") {
            WriteLog(rest);
        } else if (word == "progress") {
            // Limited to 99, so that "progress 100" does not look finished: 100 appears only once
            // End has run.
            job.progress.store(std::clamp(std::atoi(rest.c_str()), 0, 99));
        } else if (word == "start") {
            if (std::atoi(rest.c_str()) != TC_OK)
                End(job, TC_PROGRESS_FAILED, "the source changed after its check (" + rest + ")");
        } else if (word == "result") {
            const int result = std::atoi(rest.c_str());
            // A result of 100 or more counts as success even if a stop was asked, as the
            // conversion finished first.
            End(job, result >= 100 ? 100 : (job.stopAsked ? job.progress.load() : TC_PROGRESS_FAILED),
                result >= 100 || job.stopAsked ? "" : "the conversion failed");
        }
        // End has dropped the process, so another Poll would go through a null pointer.
        if (job.state == EState::Ended) return;
    }
}

// The caller holds FLock. Runs when a job has passed its check and after each Monitor round, when
// ended jobs may have freed slots.
void TMediaTransCoder::Schedule() {
    int running = 0;
    for (const auto& [h, j] : FJobs) running += j->state == EState::Running;
    // Oldest handle first: jobs start in the order they were created.
    for (auto& [h, j] : FJobs) {
        if (running >= FSettings.maxJobs) break;
        if (j->state != EState::Queued || !j->process) continue;
        // A helper that cannot take the message is ended and uses no slot, so the next job gets
        // its turn.
        if (!j->process->Send("go")) {
            End(*j, TC_PROGRESS_FAILED, "the media helper did not take its start");
            continue;
        }
        j->state = EState::Running;
        // The deadline counts from here, so time spent in the queue does not use it up.
        j->startedAt = Clock::now();
        ++running;
    }
}

void TMediaTransCoder::Monitor() {
    std::unique_lock lk(FLock);
    while (!FQuit) {
        std::vector<pollfd> fds;
        // Shared pointers keep these jobs alive while the lock is released, even if a handle is
        // destroyed.
        std::vector<std::shared_ptr<TJob>> watched;
        auto nextDeadline = Clock::time_point::max();
        for (auto& [h, j] : FJobs) {
            // Queued jobs are watched too, so a helper that dies while waiting is noticed.
            if (!j->process || j->state == EState::Ended || j->state == EState::Created) continue;
            fds.push_back(pollfd{j->process->Out().Fd(), POLLIN, 0});
            watched.push_back(j);
            if (j->state == EState::Running)
                nextDeadline = std::min(nextDeadline, j->startedAt + j->deadline);
        }
        if (fds.empty()) {
            // No wake-up is lost: the lock is held from the scan until the wait, and the outer
            // loop checks everything again.
            FChanged.wait(lk);
            continue;
        }
        const auto now = Clock::now();
        // With 250 ms left it waits 250, with 8 s left 1000, and past the deadline 0. The case
        // without a deadline is kept apart, as there is no real time to subtract from.
        const auto waitMs =
            nextDeadline == Clock::time_point::max()
                ? 1000
                : std::clamp<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(nextDeadline - now).count(), 0,
                      1000);
        lk.unlock();
        // Readiness of any helper's output; new jobs and stops are seen within a second.
        ::poll(fds.data(), fds.size(), static_cast<int>(waitMs));
        lk.lock();
        for (auto& j : watched) {
            // StopConvert may have ended the job while the lock was released.
            if (j->state == EState::Ended || !j->process) continue;
            // Read before the deadline test, so a result that has already arrived still counts.
            Drain(*j);
            if (j->state == EState::Running && Clock::now() > j->startedAt + j->deadline)
                End(*j, TC_PROGRESS_FAILED,
                    "killed past its deadline of " + std::to_string(j->deadline.count() / 1000) + " s");
        }
        Schedule();
    }
}

} // namespace kastrel::server::media
