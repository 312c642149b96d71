/*
 * Counts running jobs against a capacity and makes the rest wait on one condition variable. Each
 * Acquire that returned true must be paired with one Release. One that returned false took no
 * slot.
 */
#include "transcode/uJobGate.h"

#include <algorithm>
#include <thread>

namespace transcode {

int TJobGate::DefaultCapacity() {
    // 16 cores give 4; 3 cores, or an unknown count reported as 0, give 1.
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 4));
}

TJobGate::TJobGate(int capacity) : FCapacity(capacity < 1 ? DefaultCapacity() : capacity) {}

void TJobGate::SetCapacity(int capacity) {
    {
        std::lock_guard lk(FLock);
        // Running jobs keep their slots if this drops below FUsed; waiters go on once FUsed is
        // under it again.
        FCapacity = capacity < 1 ? DefaultCapacity() : capacity;
    }
    FFree.notify_all();
}

int TJobGate::Capacity() const {
    std::lock_guard lk(FLock);
    return FCapacity;
}

bool TJobGate::Acquire(const std::atomic<bool>& cancel) {
    std::unique_lock lk(FLock);
    FFree.wait(lk, [&] { return cancel.load() || FUsed < FCapacity; });
    if (cancel.load()) return false;
    ++FUsed;
    return true;
}

void TJobGate::Release() {
    {
        std::lock_guard lk(FLock);
        --FUsed;
    }
    FFree.notify_all();
}

void TJobGate::WakeAll() {
    // Taking the lock orders the caller's flag before a waiter's next look at it.
    { std::lock_guard lk(FLock); }
    FFree.notify_all();
}

} // namespace transcode
