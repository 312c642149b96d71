/*
 * Keeps an entry per key with its first line, start time and count of repeats. Report opens,
 * counts or renews an entry, and Flush closes those whose interval is over. Nothing here runs on a
 * timer: without Flush, the count of a key that falls silent waits for the destructor.
 */
#include "common/uLogSummary.h"

#include "common/uPlatform.h"

#include <vector>

namespace kastrel {

namespace {
const char* const KOverflowKey = "\x01overflow";
}

TLogSummary::TLogSummary(TSink sink, unsigned long long intervalMs, TClock clock, std::size_t maxKeys)
    : FSink(std::move(sink)), FIntervalMs(intervalMs), FClock(std::move(clock)),
      FMaxKeys(maxKeys ? maxKeys : 1) {}

TLogSummary::~TLogSummary() {
    // This calls the sink, so whatever the sink uses must still exist.
    Flush(true);
}

unsigned long long TLogSummary::Now() const {
    return FClock ? FClock() : TickMs();
}

std::string TLogSummary::SummaryOf(const TEntry& e) const {
    // The interval is rounded up to whole seconds: 1500 ms reads as 2 s.
    return e.FirstLine + " ... " + std::to_string(e.FRepeats) + " more in the last " +
           std::to_string((FIntervalMs + 999) / 1000) + " s";
}

void TLogSummary::Report(const std::string& key, const std::string& line) {
    std::vector<std::string> out;
    {
        std::lock_guard<std::mutex> g(FLock);
        unsigned long long now = Now();
        auto it = FEntries.find(key);
        // A new key that meets a full map shares the overflow entry, so the map holds at most
        // maxKeys + 1.
        if (it == FEntries.end() && FEntries.size() >= FMaxKeys) it = FEntries.find(KOverflowKey);
        // Repeats do not extend the interval. With 60 s, a line at 0 s and repeats at 10 s and 50
        // s, a report at 61 s writes "2 more" and then its own line.
        if (it != FEntries.end() && now - it->second.FStart < FIntervalMs) {
            ++it->second.FRepeats;
            return;
        }
        if (it != FEntries.end()) {
            if (it->second.FRepeats) out.push_back(SummaryOf(it->second));
            FEntries.erase(it);
        }
        const std::string& k = FEntries.size() >= FMaxKeys ? std::string(KOverflowKey) : key;
        FEntries[k] = TEntry{line, now, 0};
        out.push_back(line);
    }
    // Written outside the lock: the sink takes the log's own locks.
    for (const auto& l : out) FSink(l);
}

void TLogSummary::Flush(bool force) {
    std::vector<std::string> out;
    {
        std::lock_guard<std::mutex> g(FLock);
        unsigned long long now = Now();
        for (auto it = FEntries.begin(); it != FEntries.end();) {
            if (force || now - it->second.FStart >= FIntervalMs) {
                if (it->second.FRepeats) out.push_back(SummaryOf(it->second));
                // The key is forgotten, so its next line is written at once.
                it = FEntries.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& l : out) FSink(l);
}

} // namespace kastrel
