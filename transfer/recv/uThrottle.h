#pragma once
// The receive-rate limit shared by every connection: one byte total and one start tick,
// restarted when a connection arrives while no other exists.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kastrel::server {

// Milliseconds a receiver must sleep so that total bytes, counted since elapsedMs ago, keep
// to the limit: expected = total * 8 / (kbps * 1024), delay = expected - elapsed. Never below 0;
// 0 when kbps is 0 or less. ([Upload] Kbps: one unit is 128 KB/s, so 800 is about 100 MB/s.)
std::int64_t ThrottleDelayMs(std::uint64_t total, int kbps, std::int64_t elapsedMs);
// The same for a limit in kilobits per second ([Upload] LimitKbps): expected = total * 8 /
// limitKbps milliseconds.
std::int64_t LimitDelayMs(std::uint64_t total, int limitKbps, std::int64_t elapsedMs);

class TThrottle {
public:
    void SetKbps(int kbps) { FKbps.store(kbps); }
    int Kbps() const { return FKbps.load(); }
    void SetLimitKbps(int limitKbps) { FLimitKbps.store(limitKbps); }
    int LimitKbps() const { return FLimitKbps.load(); }
    // Either limit is set: the receivers need the clock.
    bool Active() const { return FKbps.load() > 0 || FLimitKbps.load() > 0; }
    void Reset(std::uint64_t nowMs);
    // Counts n received bytes and returns the delay the receiver owes (0 for none): the longer
    // of the two limits' delays.
    std::int64_t Add(std::uint64_t n, std::uint64_t nowMs);
    std::uint64_t Total() const { return FTotal.load(); }
    // The most one receive should take while a limit is set: what the tighter limit lets
    // through in a tenth of a second (at least 16 KiB). Small receives keep each pause short,
    // so connections sharing the limit take turns instead of one waiting seconds for another.
    std::size_t ReceiveCap() const;

private:
    std::atomic<int> FKbps{0};
    std::atomic<int> FLimitKbps{0};
    std::atomic<std::uint64_t> FTotal{0};
    std::atomic<std::uint64_t> FStartTick{0};
};

} // namespace kastrel::server
