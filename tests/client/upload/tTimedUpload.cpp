/*
 * Drives the timed-upload gate with a clock that is set by hand. The start and stop times become a
 * list of windows, and a tick of CheckTimingWindow compares the time of day with them and sets
 * FUploadAllowed. A test first rebuilds the windows, then moves the clock and ticks through At,
 * while the timer callback records the switches it is given. The reading and writing of time text
 * is tested as well, since the other cases build their times with it.
 */
#include <gtest/gtest.h>

#include "client/upload/uTimedUpload.h"

using namespace kastrel::client;

namespace {

struct TFixedTime : ITimeOfDayClock {
    TTimeOfDay now = 0;
    TTimeOfDay Now() const override { return now; }
};

// EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a value.
TTimeOfDay T(const char* text) {
    TTimeOfDay t = -1;
    EXPECT_TRUE(ParseTimeOfDay(text, t)) << text;
    return t;
}

struct TTimingFixture {
    // The clock and the list of switches come before the timed object: members are built in this
    // order, and it is handed the clock and writes to the list. The callback holds this, so a
    // fixture must stay where it was built.
    std::shared_ptr<TFixedTime> clock = std::make_shared<TFixedTime>();
    std::vector<bool> timer; // every switch of tmrTiming, in order
    TTimedUpload timed{clock, [this](bool on) { timer.push_back(on); }};
    bool At(const char* time) {
        clock->now = T(time);
        timed.CheckTimingWindow();
        return timed.FUploadAllowed;
    }
};

} // namespace

// Both ends are closed. From 22:00:00 to 06:00:00 the evening window ends at 23:59:59 and the
// morning one starts at 00:00:01, so 23:59:58 is the last open second before midnight and 00:00:02
// the first after it. Equal start and stop times leave no open moment.
TEST(TimedUpload, WindowBoundariesAreExclusive) {
    struct TCase {
        const char *start, *stop, *now;
        bool allowed;
    } cases[] = {
        {"08:00:00", "17:00:00", "08:00:00", false}, {"08:00:00", "17:00:00", "08:00:01", true},
        {"08:00:00", "17:00:00", "16:59:59", true},  {"08:00:00", "17:00:00", "17:00:00", false},
        {"08:00:00", "17:00:00", "03:00:00", false}, {"22:00:00", "06:00:00", "23:59:58", true},
        {"22:00:00", "06:00:00", "23:59:59", false}, {"22:00:00", "06:00:00", "00:00:00", false},
        {"22:00:00", "06:00:00", "00:00:01", false}, {"22:00:00", "06:00:00", "00:00:02", true},
        {"22:00:00", "06:00:00", "05:59:59", true},  {"22:00:00", "06:00:00", "06:00:00", false},
        {"22:00:00", "06:00:00", "22:00:00", false}, {"22:00:00", "06:00:00", "12:00:00", false},
        {"10:00:00", "10:00:00", "10:00:00", false}, {"10:00:00", "10:00:00", "10:00:01", false},
        {"00:00:00", "00:00:00", "12:00:00", false},
    };
    for (const auto& c : cases) {
        TTimingFixture f;
        f.timed.RebuildTimingWindows(true, T(c.start), T(c.stop));
        EXPECT_EQ(f.At(c.now), c.allowed) << c.start << "-" << c.stop << " at " << c.now;
        EXPECT_EQ(f.timer, (std::vector<bool>{false, true})); // off for the test, on again after
    }
}

TEST(TimedUpload, AcrossMidnightBecomesTwoWindowsEveningFirst) {
    TTimingFixture f;
    f.timed.RebuildTimingWindows(true, T("22:00:00"), T("06:00:00"));
    ASSERT_EQ(f.timed.FTimingList().size(), 2u);
    EXPECT_EQ(FormatTimeOfDay(f.timed.FTimingList()[0].WindowStart), "22:00:00");
    EXPECT_EQ(FormatTimeOfDay(f.timed.FTimingList()[0].WindowEnd), "23:59:59");
    EXPECT_EQ(FormatTimeOfDay(f.timed.FTimingList()[1].WindowStart), "00:00:01");
    EXPECT_EQ(FormatTimeOfDay(f.timed.FTimingList()[1].WindowEnd), "06:00:00");
    // With the timing inactive the list is emptied, whatever times come with the call.
    f.timed.RebuildTimingWindows(false, T("22:00:00"), T("06:00:00"));
    EXPECT_TRUE(f.timed.FTimingList().empty());
}

TEST(TimedUpload, GateAtShowAndAfterSwitchingOff) {
    TTimingFixture f;
    EXPECT_FALSE(f.timed.FUploadAllowed); // closed at start-up
    f.timed.RebuildTimingWindows(true, T("08:00:00"), T("17:00:00"));
    f.clock->now = T("12:00:00");
    f.timed.FormShow();
    EXPECT_FALSE(f.timed.FUploadAllowed); // the first test opens it, within a second
    EXPECT_EQ(f.timer, std::vector<bool>{true});
    EXPECT_TRUE(f.At("12:00:00"));
    EXPECT_FALSE(f.At("18:00:00"));

    // Switched off in the dialog: the timer runs on and the next tick opens the gate.
    f.timer.clear();
    // 18:00:00 lies outside 08:00 to 17:00, so the gate can open there just because no window is
    // left.
    f.timed.RebuildTimingWindows(false, T("08:00:00"), T("17:00:00"));
    f.timed.DialogClosed();
    EXPECT_EQ(f.timer, std::vector<bool>{true});
    EXPECT_TRUE(f.At("18:00:00"));

    // With no windows set, showing the form opens the gate directly and the timer is not touched.
    TTimingFixture inactive;
    inactive.timed.FormShow();
    EXPECT_TRUE(inactive.timed.FUploadAllowed);
    EXPECT_TRUE(inactive.timer.empty());
}

TEST(TimedUpload, TimesReadFromDateTimeText) {
    struct {
        const char* text;
        const char* time; // nullptr: not a time
    } cases[] = {{"00:00:00", "00:00:00"},
                 {"8:05", "08:05:00"},
                 {"22:00:00", "22:00:00"},
                 {"2026-12-18 07:30:15", "07:30:15"},
                 {"1899-12-30 23:59:59.500", "23:59:59"},
                 {" 06:00:00 ", "06:00:00"},
                 {"24:00:00", nullptr},
                 {"12:60", nullptr},
                 {"noon", nullptr},
                 {"", nullptr},
                 {"12", nullptr}};
    // Seconds may be left out but minutes may not, a date in front is skipped, and a fraction is
    // cut, not rounded: 23:59:59.500 gives 23:59:59. The -1 shows that a refused text leaves the
    // result as it was.
    for (const auto& c : cases) {
        TTimeOfDay t = -1;
        bool ok = ParseTimeOfDay(c.text, t);
        EXPECT_EQ(ok, c.time != nullptr) << c.text;
        if (ok && c.time) {
            EXPECT_EQ(FormatTimeOfDay(t), c.time) << c.text;
        }
        if (!ok) {
            EXPECT_EQ(t, -1) << c.text;
        }
    }
}
