#pragma once
// How many conversions run at once in this process. A job that finds every slot taken
// waits here, with progress 0, until one frees or it is stopped.
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace transcode {

class TJobGate {
public:
    explicit TJobGate(int capacity);
    // capacity < 1 means the default: a quarter of the cores, at least 1. Waiting jobs get
    // the new slots at once.
    void SetCapacity(int capacity);
    int Capacity() const;
    // true with a slot taken; false when cancel became true first.
    bool Acquire(const std::atomic<bool>& cancel);
    void Release();
    // Wakes the waiting jobs so that a cancelled one sees its flag.
    void WakeAll();

    static int DefaultCapacity();

private:
    mutable std::mutex FLock;
    std::condition_variable FFree;
    int FCapacity;
    int FUsed = 0;
};

} // namespace transcode
