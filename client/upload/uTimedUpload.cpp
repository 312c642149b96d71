/*
 * Decides from the time of day whether uploads may run. Times are seconds since midnight:
 * ParseTimeOfDay reads them from text, RebuildTimingWindows turns a start and a stop into windows,
 * and CheckTimingWindow compares the clock with them and sets FUploadAllowed. Without active
 * windows, a check allows uploads. Rebuilding does not touch FUploadAllowed, so new windows take
 * effect at the next check or FormShow.
 */
#include "client/upload/uTimedUpload.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "common/platform/uTime.h"

namespace kastrel::client {

namespace {

// Stops after maxDigits and leaves further digits to the caller: "123:00" yields 12, and the "3"
// then fails the test for a colon. The callers ask for at most three digits, so value cannot
// overflow.
bool ReadNumber(const std::string& s, size_t& pos, size_t maxDigits, int& value) {
    size_t start = pos;
    value = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])) && pos - start < maxDigits) {
        value = value * 10 + (s[pos] - '0');
        ++pos;
    }
    return pos > start;
}

// Seconds are optional and single digits are accepted: "8:5" gives 8 * 3600 + 5 * 60 = 29100. out
// is written only on success.
bool ParseClock(const std::string& s, TTimeOfDay& out) {
    size_t pos = 0;
    int h = 0, m = 0, sec = 0;
    if (!ReadNumber(s, pos, 2, h) || pos >= s.size() || s[pos] != ':') return false;
    ++pos;
    if (!ReadNumber(s, pos, 2, m)) return false;
    if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!ReadNumber(s, pos, 2, sec)) return false;
        if (pos < s.size() && s[pos] == '.') { // milliseconds are cut
            ++pos;
            int ms = 0;
            if (!ReadNumber(s, pos, 3, ms)) return false;
        }
    }
    // The position test refuses anything left over after the time, such as "08:00x".
    if (pos != s.size() || h > 23 || m > 59 || sec > 59) return false;
    out = h * 3600 + m * 60 + sec;
    return true;
}

class TSystemTimeOfDayClock : public ITimeOfDayClock {
public:
    TTimeOfDay Now() const override {
        const std::tm tm = LocalTimeOf(std::time(nullptr));
        return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    }
};

} // namespace

bool ParseTimeOfDay(const std::string& text, TTimeOfDay& out) {
    std::string s = text;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return false;
    s = s.substr(first);
    // A date part before the time ("2026-12-18 08:00:00") is dropped: only the time of day counts.
    size_t blank = s.find(' ');
    if (blank != std::string::npos) {
        std::string date = s.substr(0, blank);
        // A colon in the first part means two times, as in "08:00 09:00", which is refused rather
        // than losing the first.
        if (date.find(':') != std::string::npos) return false;
        for (char c : date)
            if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-' && c != '/' && c != '.')
                return false;
        // Trailing blanks are already gone, so a character other than a blank is sure to follow
        // and the search cannot fail.
        s = s.substr(s.find_first_not_of(' ', blank));
    }
    return ParseClock(s, out);
}

// Hours wrap at 24, so 90000 gives "01:00:00".
std::string FormatTimeOfDay(TTimeOfDay t) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t / 3600 % 24, t / 60 % 60, t % 60);
    return buf;
}

std::shared_ptr<ITimeOfDayClock> SystemTimeOfDayClock() {
    return std::make_shared<TSystemTimeOfDayClock>();
}

// A null clock is replaced by the system clock, so FClock can be used without a test; FSetTimer
// may be empty and is tested at each use.
TTimedUpload::TTimedUpload(std::shared_ptr<ITimeOfDayClock> clock, std::function<void(bool)> setTimer)
    : FClock(clock ? std::move(clock) : SystemTimeOfDayClock()), FSetTimer(std::move(setTimer)) {}

void TTimedUpload::RebuildTimingWindows(bool active, TTimeOfDay start, TTimeOfDay stop) {
    FWindows.clear();
    FActive = active;
    if (!active) return;
    if (stop >= start) {
        AddTimingWindow(start, stop);
    } else {
        // Across midnight: two windows, the evening one first.
        AddTimingWindow(start, 23 * 3600 + 59 * 60 + 59);
        AddTimingWindow(1, stop);
    }
}

void TTimedUpload::AddTimingWindow(TTimeOfDay start, TTimeOfDay end) {
    FWindows.push_back({start, end});
}

// Without active windows the timer is left as it is; otherwise it is off during the check and on
// again afterwards.
void TTimedUpload::CheckTimingWindow() {
    if (!FActive) {
        FUploadAllowed = true;
        return;
    }
    if (FSetTimer) FSetTimer(false);
    TTimeOfDay now = FClock->Now();
    bool allowed = false;
    for (const TTimingRecord& w : FWindows)
        if (w.WindowStart < now && now < w.WindowEnd) allowed = true;
    FUploadAllowed = allowed;
    if (FSetTimer) FSetTimer(true);
}

// With active windows, uploads are held back until CheckTimingWindow has run, even when the
// present time lies inside a window.
void TTimedUpload::FormShow() {
    if (FActive) {
        FUploadAllowed = false;
        if (FSetTimer) FSetTimer(true);
    } else {
        FUploadAllowed = true;
    }
}

// Turns the timer on whether or not windows are active; a check without them just allows uploads.
void TTimedUpload::DialogClosed() {
    if (FSetTimer) FSetTimer(true);
}

} // namespace kastrel::client
