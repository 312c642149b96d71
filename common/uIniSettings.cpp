/*
 * Reads settings from an ini file with checks, falling back to the caller's default and reporting
 * a value that cannot be used. A missing or empty value takes the default silently. The reports
 * share one process-wide store under a mutex: each distinct line is kept once, and lines made
 * before logging is installed wait there. They go out with the next new report after that, or when
 * the store is flushed.
 */
#include "common/uIniSettings.h"

#include "common/uCodePage.h"
#include "common/uIniFile.h"
#include "common/uLog.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

namespace kastrel {

namespace {

// lock guards the rest: seen drops duplicates, all keeps every line in order of arrival, and
// pending holds those not yet handed to the log.
struct TReports {
    std::mutex lock;
    std::set<std::string> seen;
    std::vector<std::string> all;
    std::vector<std::string> pending;
};

TReports& Reports() {
    static TReports r;
    return r;
}

// Stricter than strtoll, which skips leading blanks and stops at the first odd character: " 80",
// "80x" and out-of-range numbers fail. value may be overwritten even on failure, so callers use it
// only after true.
bool ParseWhole(const std::string& text, long long& value) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

} // namespace

void ReportSetting(const TIniFile& ini, const std::string& section, const std::string& key,
                   const std::string& read, const std::string& used, const std::string& why) {
    std::string line = ini.Path() + " [" + section + "] " + key + "=" + read + " is not usable (" + why +
                       "): using " + (used.empty() ? "an empty value" : used);
    TReports& r = Reports();
    std::vector<std::string> out;
    {
        std::lock_guard lk(r.lock);
        // The whole line is the key, so rereading the same bad value stays quiet, while a
        // different value or default is reported anew.
        if (!r.seen.insert(line).second) return;
        r.all.push_back(line);
        r.pending.push_back(line);
        if (!LoggingInstalled()) return;
        // Takes the lines that waited as well, oldest first. They are written after the lock is
        // released, so logging never runs while it is held.
        out.swap(r.pending);
    }
    for (const auto& l : out) WriteLog(l);
}

void ReportRepeatedKeys(const TIniFile& ini) {
    for (const auto& r : ini.Repeated())
        ReportSetting(ini, r.section, r.name, r.earlierValue, ini.ReadString(r.section, r.name, ""),
                      "the key is given again further down, and the last line counts");
}

// Call it once logging is installed: unlike ReportSetting it does not check, and the lines leave
// pending either way.
void FlushSettingReports() {
    std::vector<std::string> out;
    {
        TReports& r = Reports();
        std::lock_guard lk(r.lock);
        out.swap(r.pending);
    }
    for (const auto& l : out) WriteLog(l);
}

// Returns a copy made under the lock, so the caller can walk it while other threads report.
std::vector<std::string> SettingReports() {
    TReports& r = Reports();
    std::lock_guard lk(r.lock);
    return r.all;
}

long long ReadIntSetting(const TIniFile& ini, const std::string& section, const std::string& key,
                         long long def, long long lo, long long hi) {
    std::string text = ini.ReadString(section, key, "");
    if (text.empty()) return def;
    long long v = 0;
    if (!ParseWhole(text, v)) {
        ReportSetting(ini, section, key, text, std::to_string(def), "not a whole number");
        return def;
    }
    // Both bounds are allowed values; def itself is not checked against them.
    if (v < lo || v > hi) {
        ReportSetting(ini, section, key, text, std::to_string(def),
                      "outside " + std::to_string(lo) + ".." + std::to_string(hi));
        return def;
    }
    return v;
}

int ReadPortSetting(const TIniFile& ini, const std::string& section, const std::string& key, int def,
                    bool offAllowed) {
    std::string text = ini.ReadString(section, key, "");
    if (text.empty()) return def;
    long long v = 0;
    // With offAllowed, "0" is returned as 0; without it, "0" is reported and def is used.
    if (!ParseWhole(text, v) || v < (offAllowed ? 0 : 1) || v > 65535) {
        ReportSetting(ini, section, key, text, std::to_string(def),
                      offAllowed ? "a port is 1..65535, or 0 for off" : "a port is 1..65535");
        return def;
    }
    return static_cast<int>(v);
}

bool ReadBoolSetting(const TIniFile& ini, const std::string& section, const std::string& key, bool def) {
    std::string text = ini.ReadString(section, key, "");
    if (text.empty()) return def;
    long long v = 0;
    if (!ParseWhole(text, v)) {
        ReportSetting(ini, section, key, text, def ? "1" : "0", "1 for yes, 0 for no");
        return def;
    }
    // Any whole number but 0 means yes, so "2" is true, while "yes" is reported and gives def.
    return v != 0;
}

int ReadCodePageSetting(const TIniFile& ini, const std::string& section, const std::string& key, int def) {
    std::string text = ini.ReadString(section, key, "");
    if (text.empty()) return def;
    long long v = 0;
    // The range test comes before the cast to int, so a huge number cannot be narrowed into a
    // known code page.
    if (!ParseWhole(text, v) || v < 0 || v > 65535 || !CodePageKnown(static_cast<int>(v))) {
        ReportSetting(ini, section, key, text, std::to_string(def),
                      "not a code page this machine converts, such as 65001 or 936");
        return def;
    }
    return static_cast<int>(v);
}

} // namespace kastrel
