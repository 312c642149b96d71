/*
 * Renders counters and gauges as scrape text and tallies answered requests by document and status.
 * TMetricsText appends to one growing string: Family writes the two heading lines and remembers
 * the name, and each Sample then goes through Line, which puts that name in front. Family must
 * therefore come before its samples. THttpRequestCounts copies its table under the lock and
 * formats the copy, so request threads calling Count don't wait for the text.
 */
#include "common/uMetrics.h"

#include <cmath>
#include <cstdio>

namespace kastrel {

std::string EscapeLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

void TMetricsText::Family(std::string_view name, std::string_view type, std::string_view help) {
    FName = std::string(name);
    FText += "# HELP " + FName + " ";
    // Help text escapes only backslash and line feed.
    for (char c : help) {
        if (c == '\\')
            FText += "\\\\";
        else if (c == '\n')
            FText += "\\n";
        else
            FText += c;
    }
    // The line feed in front of "# TYPE" ends the help line, whose own line feeds were escaped
    // above.
    FText += "\n# TYPE " + FName + " " + std::string(type) + "\n";
}

void TMetricsText::Line(const TMetricLabels& labels, const std::string& value) {
    FText += FName;
    if (!labels.empty()) {
        FText += '{';
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i > 0) FText += ',';
            FText += labels[i].first + "=\"" + EscapeLabelValue(labels[i].second) + "\"";
        }
        FText += '}';
    }
    FText += ' ' + value + '\n';
}

void TMetricsText::Sample(std::uint64_t value, const TMetricLabels& labels) {
    Line(labels, std::to_string(value));
}

// NaN and the infinities are spelled out here because printf would give "nan" and "inf". 17
// significant digits let a double be read back unchanged.
void TMetricsText::Sample(double value, const TMetricLabels& labels) {
    if (std::isnan(value)) return Line(labels, "NaN");
    if (std::isinf(value)) return Line(labels, value > 0 ? "+Inf" : "-Inf");
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", value);
    Line(labels, buf);
}

void TMetricsText::Counter(std::string_view name, std::string_view help, std::uint64_t value) {
    Family(name, "counter", help);
    Sample(value);
}

void TMetricsText::Gauge(std::string_view name, std::string_view help, double value) {
    Family(name, "gauge", help);
    Sample(value);
}

void THttpRequestCounts::Count(const std::string& document, int status) {
    std::lock_guard<std::mutex> lk(FLock);
    ++FCounts[{document, status}];
}

std::map<std::pair<std::string, int>, std::uint64_t> THttpRequestCounts::Snapshot() const {
    std::lock_guard<std::mutex> lk(FLock);
    return FCounts;
}

void THttpRequestCounts::Write(TMetricsText& out, const std::string& port) const {
    out.Family("kastrel_http_requests_total", "counter",
               "HTTP requests answered, by port, document and status.");
    // Iterates over the copy from Snapshot, in map order: by document, then by status.
    for (const auto& [key, n] : Snapshot())
        out.Sample(n, {{"port", port}, {"document", key.first}, {"status", std::to_string(key.second)}});
}

} // namespace kastrel
