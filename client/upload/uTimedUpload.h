#pragma once
// The timed-upload window: a daily time window outside of which no new upload task starts.
// Only the selection is gated; a task in progress runs to its end and downloads go on.
// Qt-free: the owner supplies the timer switch and the clock.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kastrel::client {

// Seconds since local midnight, 0 to 86399.
using TTimeOfDay = int;

// Reads a time of day from date-time text: "H:MM", "HH:MM:SS", or a date, a blank and such a
// time ("2026-12-18 22:00:00"). Fractions of a second are cut. False when the text does not
// read as a time; `out` is then untouched.
bool ParseTimeOfDay(const std::string& text, TTimeOfDay& out);
// "HH:MM:SS".
std::string FormatTimeOfDay(TTimeOfDay t);

struct TTimingRecord {
    TTimeOfDay WindowStart = 0;
    TTimeOfDay WindowEnd = 0;
};

// The local time of day now; tests give a fixed one.
class ITimeOfDayClock {
public:
    virtual ~ITimeOfDayClock() = default;
    virtual TTimeOfDay Now() const = 0;
};
std::shared_ptr<ITimeOfDayClock> SystemTimeOfDayClock();

class TTimedUpload {
public:
    // setTimer switches tmrTiming on (1000 ms) or off.
    TTimedUpload(std::shared_ptr<ITimeOfDayClock> clock, std::function<void(bool enabled)> setTimer);

    void RebuildTimingWindows(bool active, TTimeOfDay start, TTimeOfDay stop);
    void AddTimingWindow(TTimeOfDay start, TTimeOfDay end);
    // tmrTimingTimer: the gate follows the clock while timing is active.
    void CheckTimingWindow();
    // Each showing of the main window: closed with the timer running while active, else open.
    void FormShow();
    // After the timing dialog, confirmed or not, the timer always runs again.
    void DialogClosed();

    bool Active() const { return FActive; }
    const std::vector<TTimingRecord>& FTimingList() const { return FWindows; }
    // The gate the task selection reads.
    bool FUploadAllowed = false;

private:
    std::shared_ptr<ITimeOfDayClock> FClock;
    std::function<void(bool)> FSetTimer;
    bool FActive = false;
    std::vector<TTimingRecord> FWindows;
};

} // namespace kastrel::client
