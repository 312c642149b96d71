#pragma once
// Counters the engines keep for the operator's view, and the text exposition format that a
// metrics scraper reads ("# HELP", "# TYPE", then one line per sample). A counter is one
// relaxed atomic: bumping it costs the engine an add, reading it takes no lock.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kastrel {

class TCounter {
public:
    void Add(std::uint64_t n = 1) { FValue.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t Value() const { return FValue.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> FValue{0};
};

using TMetricLabels = std::vector<std::pair<std::string, std::string>>;

// The value of a label: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

// Builds one exposition. Every family is written once, with all its samples after its
// "# HELP" and "# TYPE" lines, in the order they are given.
class TMetricsText {
public:
    static constexpr const char* CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

    // type: "counter" or "gauge". A counter's name ends in "_total".
    void Family(std::string_view name, std::string_view type, std::string_view help);
    // A sample of the family begun last.
    void Sample(std::uint64_t value, const TMetricLabels& labels = {});
    void Sample(double value, const TMetricLabels& labels = {});
    // A family with one sample.
    void Counter(std::string_view name, std::string_view help, std::uint64_t value);
    void Gauge(std::string_view name, std::string_view help, double value);

    const std::string& Text() const { return FText; }

private:
    void Line(const TMetricLabels& labels, const std::string& value);

    std::string FText;
    std::string FName;
};

// Requests of an HTTP port by document and status. Counted once per request under a lock:
// a request costs far more than that. The documents are the port's own names (plus "file"
// and "other"), so a caller cannot grow the table with invented paths.
class THttpRequestCounts {
public:
    void Count(const std::string& document, int status);
    // The family kastrel_http_requests_total with a label port="<port>".
    void Write(TMetricsText& out, const std::string& port) const;
    std::map<std::pair<std::string, int>, std::uint64_t> Snapshot() const;

private:
    mutable std::mutex FLock;
    std::map<std::pair<std::string, int>, std::uint64_t> FCounts;
};

} // namespace kastrel
