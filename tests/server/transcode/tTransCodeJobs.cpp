// The job table, its rows and the timer, with a converter the test steers.
#include "tests/server/uFakeTransCoder.h"
#include "tests/transfer/recv/uRecvTestKit.h"

#include "server/transcode/uTransCodeJobs.h"
#include "transcode/uTransCode.h"

#include <future>

using namespace kastrel;
using namespace kastrel::testkit;
using server::TTransCodeJobs;

namespace {

class TransCodeJobs : public RecvFixture {
protected:
    // The handle the next started job gets: the fake numbers them 1, 2, ...
    std::string Start(const std::string& id) {
        return jobs.StartJob("/s/" + id, "/t/" + id, id, "D:\\" + id);
    }
    server::TTransCodeRow Row(std::size_t i) const { return jobs.Rows().at(i); }

    TFakeTransCoder coder;
    TTransCodeJobs jobs{&coder};
};

} // namespace

TEST_F(TransCodeJobs, AStartedJobGetsARowAndTheServersZeros) {
    EXPECT_EQ(Start("Job1"), "0");
    EXPECT_EQ(coder.Calls(), (std::vector<std::string>{"Create 1", "Start 1 /s/Job1 /t/Job1 000"}));
    ASSERT_EQ(jobs.Rows().size(), 1u);
    EXPECT_EQ(Row(0).caption, "D:\\Job1");
    EXPECT_EQ(Row(0).progress, "0");
    EXPECT_EQ(Row(0).onlyId, "Job1");
    EXPECT_EQ(Row(0).done, "0");
}

TEST_F(TransCodeJobs, ProgressQueriesAndTheTimer) {
    struct Case {
        const char* what;
        int progress;          // what the converter reports
        const char* queryId;   // the query's OnlyID
        int reply;             // first query's answer
        int secondReply;       // a second query's answer
        std::size_t jobsAfter; // table entries after the first query
        const char* rowProgress;
        const char* rowDone; // the row after the first query and a timer tick
    } cases[] = {
        {"finished job leaves at the query", 100, "Job1", 100, -1, 0, "100", "1"},
        {"beyond 100 counts as finished", 130, "Job1", 130, -1, 0, "100", "1"},
        {"running job stays; the timer shows it", 40, "Job1", 40, 40, 1, "40", "0"},
        {"other case reaches the entry, not the row", 100, "JOB1", 100, -1, 0, "-1", "0"},
        {"failed job answers -2 once, row keeps it", TC_PROGRESS_FAILED, "Job1", -2, -1, 0, "-2", "1"},
        {"unknown identifier", 40, "Job2", -1, -1, 1, "40", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TFakeTransCoder fake;
        TTransCodeJobs table(&fake);
        ASSERT_EQ(table.StartJob("/s", "/t", "Job1", "D:\\a.mp4"), "0");
        fake.SetProgress(1, c.progress);
        EXPECT_EQ(table.ProgressQuery(c.queryId, true), c.reply);
        EXPECT_EQ(table.JobCount(), c.jobsAfter);
        table.tmrTransCodeTimer();
        EXPECT_EQ(table.Rows().at(0).progress, c.rowProgress);
        EXPECT_EQ(table.Rows().at(0).done, c.rowDone);
        EXPECT_EQ(table.ProgressQuery(c.queryId, true), c.secondReply);
        EXPECT_EQ(table.Rows().size(), 1u); // rows stay while the program runs
        if (c.jobsAfter == 0) {
            auto calls = fake.Calls();
            ASSERT_GE(calls.size(), 2u);
            EXPECT_EQ(calls[calls.size() - 2], "Stop 1");
            EXPECT_EQ(calls.back(), "Destroy 1");
        }
    }
    EXPECT_TRUE(LogHas("TransCode job Job1 failed: D:\\a.mp4 (answered -2)"));
}

// A source whose open blocks holds up its own request only: queries, the timer and the
// program's end are answered meanwhile.
TEST_F(TransCodeJobs, AStartThatBlocksHoldsNoLock) {
    ASSERT_EQ(Start("A"), "0");
    coder.SetProgress(1, 40);
    coder.HoldStarts(true);
    std::future<std::string> blocked;
    std::future<int> others;
    // Released first on every path, so that a failing check does not leave the test hanging.
    struct TRelease {
        TFakeTransCoder& c;
        ~TRelease() { c.HoldStarts(false); }
    } release{coder};
    blocked = std::async(std::launch::async, [&] { return Start("B"); });
    ASSERT_TRUE(coder.WaitStartsEntered(2, 10000));
    others = std::async(std::launch::async, [&] {
        const int progress = jobs.ProgressQuery("A", true);
        jobs.tmrTransCodeTimer();
        return progress;
    });
    ASSERT_EQ(others.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(others.get(), 40);
    EXPECT_EQ(Row(0).progress, "40");
    coder.HoldStarts(false);
    EXPECT_EQ(blocked.get(), "0");
    EXPECT_EQ(jobs.JobCount(), 2u);
}

TEST_F(TransCodeJobs, TimerMarksFinishedRowsAndStopsPollingThem) {
    Start("A");
    Start("B");
    coder.SetProgress(1, 100);
    coder.SetProgress(2, 55);
    jobs.tmrTransCodeTimer();
    EXPECT_EQ(Row(0).progress, "100");
    EXPECT_EQ(Row(0).done, "1");
    EXPECT_EQ(Row(1).progress, "55");
    EXPECT_EQ(Row(1).done, "0");
    // The finished job stays in the table until a query sees it; the timer only looks.
    EXPECT_EQ(jobs.JobCount(), 2u);
    coder.SetProgress(1, 7); // a done row is not polled again
    jobs.tmrTransCodeTimer();
    EXPECT_EQ(Row(0).progress, "100");
}

TEST_F(TransCodeJobs, TheTableFindsEveryIdentifierWhateverTheOrderOfStarts) {
    const char* ids[] = {"m", "B", "z", "a", "Q", "c", "y"};
    for (const char* id : ids) ASSERT_EQ(Start(id), "0");
    for (intptr_t h = 1; h <= 7; ++h) coder.SetProgress(h, static_cast<int>(10 + h));
    for (int i = 0; i < 7; ++i) EXPECT_EQ(jobs.ProgressQuery(ids[i], false), 11 + i) << ids[i];
    EXPECT_EQ(jobs.ProgressQuery("b", false), 12);
    EXPECT_EQ(jobs.ProgressQuery("d", false), -1);
}

TEST_F(TransCodeJobs, ARefusingConverterGivesItsCodeAndAddsNothing) {
    coder.SetStartResult(5);
    EXPECT_EQ(Start("Job1"), "5");
    EXPECT_TRUE(jobs.Rows().empty());
    EXPECT_EQ(jobs.JobCount(), 0u);
    EXPECT_EQ(coder.Live(), 0u);
    EXPECT_EQ(jobs.ProgressQuery("Job1", true), -1);
}

TEST_F(TransCodeJobs, NoTranscoderAnswersItsCode) {
    TTransCodeJobs none(nullptr);
    EXPECT_EQ(none.StartJob("/s", "/t", "Job1", "x"), std::to_string(TC_NO_TRANSCODER));
    EXPECT_EQ(none.ProgressQuery("Job1", true), -1);
    none.tmrTransCodeTimer();
    EXPECT_TRUE(none.Rows().empty());
}

TEST_F(TransCodeJobs, ReleaseStopsAndDestroysEveryJobLastFirst) {
    Start("b");
    Start("a");
    int changes = 0;
    jobs.SetRowsChanged([&] { ++changes; });
    jobs.ReleaseAll();
    EXPECT_EQ(jobs.JobCount(), 0u);
    EXPECT_EQ(coder.Live(), 0u);
    auto calls = coder.Calls();
    // Sorted "a" (handle 2), "b" (handle 1): the last, "b", goes first.
    std::vector<std::string> tail(calls.end() - 4, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Stop 1", "Destroy 1", "Stop 2", "Destroy 2"}));
    Start("c");
    EXPECT_EQ(changes, 1); // a window hears of the new row
}
