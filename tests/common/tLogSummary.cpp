/*
 * Checks that repeated log lines are folded into one summary per key and interval. The first
 * report of a key is written at once, repeats are only counted, and the count comes out with a
 * later report, a flush or the destructor. Time is a number the test moves by hand, so nothing
 * waits.
 */
#include "common/uLogSummary.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace kastrel;

namespace {
// The summary's callbacks capture this object, so it must outlive the summary.
struct TFixture {
    std::vector<std::string> lines;
    unsigned long long now = 1000;
    TLogSummary Make(std::size_t maxKeys = 4096) {
        return TLogSummary([this](const std::string& l) { lines.push_back(l); }, 60000,
                           [this] { return now; }, maxKeys);
    }
};
} // namespace

TEST(LogSummary, RepeatsBecomeOneSummaryPerIntervalAndKeysStaySeparate) {
    TFixture f;
    {
        TLogSummary s = f.Make();
        for (int i = 0; i < 10000; ++i) s.Report("udp 10.0.0.9", "dropped from 10.0.0.9");
        s.Report("udp 10.0.0.8", "dropped from 10.0.0.8");
        ASSERT_EQ(f.lines, (std::vector<std::string>{"dropped from 10.0.0.9", "dropped from 10.0.0.8"}));
        f.now += 30000;
        s.Flush(); // not yet due
        EXPECT_EQ(f.lines.size(), 2u);
        f.now += 30000;
        s.Report("udp 10.0.0.9", "dropped from 10.0.0.9 again");
        ASSERT_EQ(f.lines.size(), 4u);
        // Of 10000 reports the first was written, which leaves 9999.
        EXPECT_EQ(f.lines[2], "dropped from 10.0.0.9 ... 9999 more in the last 60 s");
        EXPECT_EQ(f.lines[3], "dropped from 10.0.0.9 again");
        s.Flush(); // 10.0.0.8 is due but had no repeats: nothing to say
        EXPECT_EQ(f.lines.size(), 4u);
        s.Report("udp 10.0.0.9", "x");
    } // the destructor writes what is still pending
    EXPECT_EQ(f.lines.back(), "dropped from 10.0.0.9 again ... 1 more in the last 60 s");
}

TEST(LogSummary, DistinctKeysBeyondTheBoundShareOneEntry) {
    TFixture f;
    TLogSummary s = f.Make(2);
    for (int i = 0; i < 1000; ++i) s.Report("k" + std::to_string(i), "line " + std::to_string(i));
    ASSERT_EQ(f.lines.size(), 3u); // two keys and the first overflow line
    EXPECT_EQ(f.lines[2], "line 2");
    s.Flush(true);
    // k0 and k1 have entries; k2 opens the shared one, so k3 to k999 make 997.
    EXPECT_EQ(f.lines.back(), "line 2 ... 997 more in the last 60 s");
}
