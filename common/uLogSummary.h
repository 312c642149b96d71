#pragma once
// Bounds log floods: the first line of a kind (per key, e.g. a refusal and its peer address) is
// written at once; repeats within the interval are only counted, and one summary line
// "<first line> ... N more in the last 60 s" is written when the interval has passed (at the
// next repeat of that key, or at the next Flush). A peer that sends junk for ever thus costs one
// line a minute, and nothing an operator needs to see is dropped silently.
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace kastrel {

class TLogSummary {
public:
    using TSink = std::function<void(const std::string& line)>;
    using TClock = std::function<unsigned long long()>; // milliseconds, monotonic

    // intervalMs: how long repeats are gathered; maxKeys bounds the memory a stream of distinct
    // keys (spoofed senders) can take: past it, new keys share one overflow entry.
    explicit TLogSummary(TSink sink, unsigned long long intervalMs = 60000, TClock clock = {},
                         std::size_t maxKeys = 4096);
    ~TLogSummary(); // writes the pending summaries
    TLogSummary(const TLogSummary&) = delete;
    TLogSummary& operator=(const TLogSummary&) = delete;

    // Writes line now, or counts it when the same key was written within the interval.
    void Report(const std::string& key, const std::string& line);
    // Writes the summaries of every key whose interval has passed (all of them when force).
    void Flush(bool force = false);

private:
    struct TEntry {
        std::string FirstLine;
        unsigned long long FStart = 0;
        unsigned long long FRepeats = 0;
    };
    std::string SummaryOf(const TEntry& e) const;
    unsigned long long Now() const;

    TSink FSink;
    unsigned long long FIntervalMs;
    TClock FClock;
    std::size_t FMaxKeys;
    std::mutex FLock;
    std::map<std::string, TEntry> FEntries;
};

} // namespace kastrel
