#pragma once
// The receive-rate limit shared by every connection: one byte total and one start tick,
// restarted when a connection arrives while no other exists.
#include <atomic>
#include <cstdint>

namespace kastrel::server {

// Milliseconds a receiver must sleep so that total bytes, counted since elapsedMs ago, keep
// to the limit: expected = total * 8 / (kbps * 1024), delay = expected - elapsed. Never below 0;
// 0 when kbps is 0 or less.
std::int64_t ThrottleDelayMs(std::uint64_t total, int kbps, std::int64_t elapsedMs);

class TThrottle {
public:
    void SetKbps(int kbps) { FKbps.store(kbps); }
    int Kbps() const { return FKbps.load(); }
    void Reset(std::uint64_t nowMs);
    // Counts n received bytes and returns the delay the receiver owes (0 for none).
    std::int64_t Add(std::uint64_t n, std::uint64_t nowMs);
    std::uint64_t Total() const { return FTotal.load(); }

private:
    std::atomic<int> FKbps{0};
    std::atomic<std::uint64_t> FTotal{0};
    std::atomic<std::uint64_t> FStartTick{0};
};

} // namespace kastrel::server
