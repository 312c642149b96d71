/*
 * Moves work from other threads onto one thread through the post function given at construction.
 * Call queues a job and sleeps until it is done or the gate closes before it began; Post queues
 * and returns. Mutex, condition variable and closed flag live in a state that each queued lambda
 * also holds, so one that runs after the gate is destroyed still finds them valid. Closing is
 * final, as nothing resets the flag.
 */
#include "client/intake/uMainThreadGate.h"

#include <exception>
#include <string>

#include "common/uLog.h"

namespace kastrel::client {

TMainThreadGate::TMainThreadGate(TPost post) : FPost(std::move(post)), FState(std::make_shared<TState>()) {}

TMainThreadGate::~TMainThreadGate() {
    Close();
}

bool TMainThreadGate::Call(const std::function<void()>& op) {
    struct TJob {
        bool running = false;
        bool done = false;
        bool abandoned = false;
        std::exception_ptr error;
    };
    auto job = std::make_shared<TJob>();
    {
        std::lock_guard lock(FState->mutex);
        if (FState->closed) return false;
    }
    // The queued call may outlive this frame when abandoned; it then never touches op.
    auto opCopy = std::make_shared<std::function<void()>>(op);
    FPost([state = FState, job, opCopy] {
        {
            std::lock_guard lock(state->mutex);
            // Tested under the mutex the waiter uses, so a job is either marked running and waited
            // for, or never starts.
            if (state->closed || job->abandoned) return;
            job->running = true;
        }
        std::exception_ptr error;
        try {
            (*opCopy)();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(state->mutex);
        job->error = error;
        job->done = true;
        state->cv.notify_all();
    });
    std::unique_lock lock(FState->mutex);
    // A close does not release the caller of a running job: op may still be using that caller's
    // variables.
    FState->cv.wait(lock, [&] { return job->done || (FState->closed && !job->running); });
    if (!job->done) {
        job->abandoned = true;
        return false;
    }
    if (job->error) std::rethrow_exception(job->error);
    return true;
}

void TMainThreadGate::Post(std::function<void()> op) {
    {
        std::lock_guard lock(FState->mutex);
        if (FState->closed) return;
    }
    FPost([state = FState, op = std::move(op)] {
        {
            std::lock_guard lock(state->mutex);
            if (state->closed) return;
        }
        try {
            op();
        } catch (const std::exception& e) {
            WriteLog(std::string("Command failed: ") + e.what());
        }
    });
}

void TMainThreadGate::Close() {
    std::lock_guard lock(FState->mutex);
    FState->closed = true;
    FState->cv.notify_all();
}

bool TMainThreadGate::Closed() const {
    std::lock_guard lock(FState->mutex);
    return FState->closed;
}

} // namespace kastrel::client
