/*
 * Works out how long a receiver must pause to keep to the shared rate. Add puts its bytes on the
 * common total and compares the time that total should have taken with the time since Reset;
 * ReceiveCap bounds a single receive.
 */
#include "transfer/recv/uThrottle.h"

#include <algorithm>
#include <cstdint>

namespace kastrel::server {

std::int64_t ThrottleDelayMs(std::uint64_t total, int kbps, std::int64_t elapsedMs) {
    if (kbps <= 0) return 0;
    // 1 MiB at kbps 1 should take 1048576 * 8 / 1024 = 8192 ms; after 8000 ms the delay is 192.
    std::int64_t expected = static_cast<std::int64_t>(total * 8 / (static_cast<std::uint64_t>(kbps) * 1024));
    std::int64_t delay = expected - elapsedMs;
    return delay > 0 ? delay : 0;
}

std::int64_t LimitDelayMs(std::uint64_t total, int limitKbps, std::int64_t elapsedMs) {
    if (limitKbps <= 0) return 0;
    // bits / (kilobits per second) = milliseconds
    std::int64_t expected = static_cast<std::int64_t>(total * 8 / static_cast<std::uint64_t>(limitKbps));
    std::int64_t delay = expected - elapsedMs;
    return delay > 0 ? delay : 0;
}

void TThrottle::Reset(std::uint64_t nowMs) {
    FTotal.store(0);
    FStartTick.store(nowMs);
}

std::int64_t TThrottle::Add(std::uint64_t n, std::uint64_t nowMs) {
    // Counted even without a limit, so one set later is measured over everything since Reset.
    std::uint64_t total = FTotal.fetch_add(n) + n;
    if (!Active()) return 0;
    const auto elapsed = static_cast<std::int64_t>(nowMs - FStartTick.load());
    return std::max(ThrottleDelayMs(total, FKbps.load(), elapsed),
                    LimitDelayMs(total, FLimitKbps.load(), elapsed));
}

std::size_t TThrottle::ReceiveCap() const {
    constexpr std::uint64_t TENTH_MS = 100, FLOOR = 16 << 10;
    std::uint64_t cap = UINT64_MAX;
    if (const int kbps = FKbps.load(); kbps > 0) cap = std::min<std::uint64_t>(cap, kbps * 128ULL * TENTH_MS);
    if (const int limit = FLimitKbps.load(); limit > 0)
        cap = std::min<std::uint64_t>(cap, limit / 8ULL * TENTH_MS);
    // A limit of 800 gives 800 / 8 * 100 = 10000 bytes, raised here to 16384.
    return static_cast<std::size_t>(std::max(cap, FLOOR));
}

} // namespace kastrel::server
