// A job over several connections against the real receptrad: the files spread over the
// connections and arrive byte for byte; a cut connection ends the job once and its retry
// sends only what was not confirmed; connections the server refuses hand their files to the
// others; and how the shared queue hands out its files.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>

#include "common/uLog.h"

#include "tests/transfer/send/uReceptradKit.h"
#include "tests/transfer/send/uSendTestKit.h"
#include "transfer/send/uOneRegistry.h"
#include "transfer/send/uSendEngine.h"
#include "transfer/uNotify.h"

using namespace kastrel;
using namespace kastrel::client;
using namespace kastrel::test;
namespace fs = std::filesystem;

namespace {

class SendStreams : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(ReceptradPath())) GTEST_SKIP() << "receptrad is not built";
    }
    // A course: small files in three folders, and one big file beside them.
    void MakeCourse(int smallPerFolder) {
        for (int d = 0; d < 3; ++d)
            for (int i = 0; i < smallPerFolder; ++i)
                FFiles.emplace_back(
                    "d" + std::to_string(d) + "/f" + std::to_string(i) + ".dat",
                    Pattern(1000 + 97 * static_cast<std::size_t>(i), static_cast<unsigned>(d * 1000 + i)));
        FFiles.emplace_back("lecture.mp4", Pattern((3 << 20) + 11, 7));
        for (auto& [rel, content] : FFiles) WriteBytes(FBase / rel, content);
    }
    // The job's list as an upload task makes it: subfolders first, then the folder's files.
    void List(TSocketMgr& mgr) {
        mgr.FFileList.clear();
        mgr.FTotalSize = 0;
        for (auto& [rel, content] : FFiles) {
            mgr.FFileList.push_back((FBase / rel).string());
            mgr.FTotalSize += static_cast<std::int64_t>(content.size());
        }
        mgr.FFolderJob = true;
        mgr.FTaskKey = TASK;
        TOneRegistry::AddTaskKey(TASK);
    }
    // Runs one job to its notification; the codes it posted (after Stop, so all of them).
    std::vector<int> Run(TSocketMgr& mgr, TNotes& notes, int port) {
        EXPECT_EQ(mgr.Start("127.0.0.1", SERVER_PATH, port, FBase.string()), 0);
        EXPECT_TRUE(notes.WaitCount(1, std::chrono::seconds(60)));
        mgr.Stop();
        return notes.Codes();
    }
    // The relative paths (slash form) of started files, from their wire paths.
    static std::multiset<std::string> Relative(const std::vector<std::string>& wirePaths) {
        std::multiset<std::string> out;
        for (std::string p : wirePaths) {
            p = p.substr(std::string(SERVER_PATH).size() + 1);
            std::replace(p.begin(), p.end(), '\\', '/');
            out.insert(p);
        }
        return out;
    }
    void ExpectDelivered(const fs::path& storage) {
        const fs::path landed = storage / "D" / "Store" / TASK;
        for (auto& [rel, content] : FFiles) {
            ASSERT_TRUE(fs::exists(landed / rel)) << rel;
            EXPECT_EQ(ReadBytes(landed / rel), content) << rel;
        }
    }

    // The job's log lines while it lives.
    struct TLogged {
        TLog log;
        explicit TLogged(const fs::path& dir) : log(dir.string(), "Dispatra_") {
            InstallLogging(&log, nullptr, "Dispatra:");
        }
        ~TLogged() { InstallLogging(nullptr, nullptr, ""); }
        std::size_t Count(const std::string& part) const {
            const std::string text = fs::exists(log.TodayFile()) ? ReadBytes(log.TodayFile()) : "";
            std::size_t n = 0;
            for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
            return n;
        }
    };

    static constexpr const char* TASK = "CW20261218120000";
    static constexpr const char* SERVER_PATH = "D:\\Store\\CW20261218120000";
    TTempDir FDir{"send-streams"};
    fs::path FBase = FDir.Path() / "Course";
    std::vector<std::pair<std::string, std::string>> FFiles;
};

TEST_F(SendStreams, FourStreamsDeliverSmallFilesAndABigOneByteForByteAndARerunSendsNothing) {
    TReceptrad server(FDir.Path() / "server", 65001);
    ASSERT_TRUE(server.Ready());
    MakeCourse(40);
    TSendTimings timings;
    timings.streams = 4;
    {
        TCuttingProxy proxy(server.Port());
        TNotes notes;
        TSocketMgr mgr(notes.Fn(), timings);
        List(mgr);
        EXPECT_EQ(Run(mgr, notes, proxy.Port()), std::vector<int>{NOTIFY_DONE});
        EXPECT_EQ(proxy.Connections(), 4);
        // Every file went out once, on one of the connections.
        std::multiset<std::string> all;
        for (auto& f : FFiles) all.insert(f.first);
        EXPECT_EQ(Relative(proxy.Started()), all);
        ExpectDelivered(server.Storage());
    }
    {
        // Every file was confirmed and recorded, whichever connection carried it.
        TCuttingProxy proxy(server.Port());
        TNotes notes;
        TSocketMgr mgr(notes.Fn(), timings);
        List(mgr);
        EXPECT_EQ(Run(mgr, notes, proxy.Port()), std::vector<int>{NOTIFY_DONE});
        EXPECT_TRUE(proxy.Started().empty());
    }
}

TEST_F(SendStreams, ACutConnectionFailsTheJobOnceAndTheRetrySendsOnlyTheUnconfirmedFiles) {
    TReceptrad server(FDir.Path() / "server", 65001);
    ASSERT_TRUE(server.Ready());
    MakeCourse(60);
    TSendTimings timings;
    timings.streams = 4;
    timings.windowFiles = 4; // files left unconfirmed on the cut connection
    std::set<std::string> confirmed;
    {
        // The second connection is cut as it starts its sixth file.
        TCuttingProxy proxy(server.Port(), 2, 5);
        TNotes notes;
        TSocketMgr mgr(notes.Fn(), timings);
        List(mgr);
        EXPECT_EQ(Run(mgr, notes, proxy.Port()), std::vector<int>{NOTIFY_SEND_FAILED});
        EXPECT_TRUE(proxy.WaitCut(std::chrono::seconds(1)));
        for (auto& [key, size] : TOneRegistry::ReadTaskRecords(TASK)) {
            std::string rel = key.substr(std::string(TASK).size() + 1);
            std::replace(rel.begin(), rel.end(), '\\', '/');
            confirmed.insert(rel);
        }
        // The job ended part-way: some files were confirmed, not all.
        EXPECT_GT(confirmed.size(), 5u);
        EXPECT_LT(confirmed.size(), FFiles.size());
        // The connections that were not cut took the confirmations of every file they had
        // finished: each one the server confirmed is recorded. (The cut one may lose some on
        // the way back.)
        for (auto& [number, link] : proxy.ByConnection()) {
            ASSERT_LE(link.confirmed, link.started.size()) << number;
            std::vector<std::string> firsts(
                link.started.begin(), link.started.begin() + static_cast<std::ptrdiff_t>(link.confirmed));
            if (number == 2) continue;
            for (const std::string& rel : Relative(firsts))
                EXPECT_TRUE(confirmed.count(rel)) << number << " " << rel;
        }
    }
    TCuttingProxy proxy(server.Port());
    TNotes notes;
    TSocketMgr mgr(notes.Fn(), timings);
    List(mgr);
    EXPECT_EQ(Run(mgr, notes, proxy.Port()), std::vector<int>{NOTIFY_DONE});
    std::multiset<std::string> unconfirmed;
    for (auto& f : FFiles)
        if (!confirmed.count(f.first)) unconfirmed.insert(f.first);
    EXPECT_EQ(Relative(proxy.Started()), unconfirmed);
    ExpectDelivered(server.Storage());
}

// A server at its limit of connections per address accepts the job's further connections and
// closes them at once: their files go over the connections it let in, and the job is done.
TEST_F(SendStreams, ConnectionsRefusedAtThePerAddressLimitHandTheirFilesToTheOthers) {
    TReceptrad server(FDir.Path() / "server", 65001, "[Security]\nMaxConnectionsPerPeer=2");
    ASSERT_TRUE(server.Ready());
    MakeCourse(200); // ten runs: each connection takes some before the refused ones fail
    TSendTimings timings;
    timings.streams = 4;
    TLogged logged(FDir.Path() / "client");
    TNotes notes;
    TSocketMgr mgr(notes.Fn(), timings);
    List(mgr);
    EXPECT_EQ(Run(mgr, notes, server.Port()), std::vector<int>{NOTIFY_DONE});
    ExpectDelivered(server.Storage());
    // Each file was confirmed once, so none went out twice.
    EXPECT_EQ(mgr.FConfirmedFiles.load(), FFiles.size());
    const std::string address = "127.0.0.1:" + std::to_string(server.Port());
    const std::size_t lines = logged.Count(" to " + address + " closed before the server answered on it");
    // Two refused as a rule; the probe of the server's start may still hold a place, and a
    // refused stream that found nothing left to take sends nothing and notices nothing.
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 3u);
    EXPECT_EQ(logged.Count("files go over the other connections"), lines);
}

// A connection cut early in its first file, before the server has answered anything on it,
// hands the file over and another connection goes on from the server's copy; one cut after
// more than a refused connection can take fails the job, and its retry goes on instead.
TEST_F(SendStreams, AConnectionCutBeforeAnyAnswerHandsItsFileOverOnlyWhenCutEarly) {
    TReceptrad server(FDir.Path() / "server", 65001);
    ASSERT_TRUE(server.Ready());
    struct TCase {
        const char* name;
        std::size_t size;
        long long cutAt;
        bool takenOver;
    };
    const TCase cases[] = {
        {"early", (3 << 20) + 5, 1 << 20, true},
        {"late", (24 << 20) + 5, 12 << 20, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = c.name;
        FFiles = {{tag + "/a.mp4", Pattern(c.size, 1)}, {tag + "/b.mp4", Pattern(c.size, 2)}};
        for (auto& [rel, content] : FFiles) WriteBytes(FBase / rel, content);
        TSendTimings timings;
        timings.streams = 4; // two: one per file
        std::string cutFile;
        {
            TCuttingProxy proxy(server.Port(), 1, 0, c.cutAt);
            TLogged logged(FDir.Path() / ("client-" + tag));
            TNotes notes;
            TSocketMgr mgr(notes.Fn(), timings);
            List(mgr);
            EXPECT_EQ(Run(mgr, notes, proxy.Port()),
                      std::vector<int>{c.takenOver ? NOTIFY_DONE : NOTIFY_SEND_FAILED});
            std::map<int, TCuttingProxy::TLinkFiles> links = proxy.ByConnection();
            ASSERT_EQ(links[1].started.size(), 1u);
            cutFile = links[1].started[0];
            EXPECT_EQ(logged.Count("closed before the server answered on it"), c.takenOver ? 1u : 0u);
            if (c.takenOver) {
                ASSERT_EQ(links[2].started.size(), 2u);
                EXPECT_EQ(links[2].started[1], cutFile);
                EXPECT_GT(links[2].offsets[1], 0);
                EXPECT_EQ(mgr.ResumedFiles().size(), 1u);
            }
        }
        if (!c.takenOver) {
            TCuttingProxy proxy(server.Port());
            TNotes notes;
            TSocketMgr mgr(notes.Fn(), timings);
            List(mgr);
            EXPECT_EQ(Run(mgr, notes, proxy.Port()), std::vector<int>{NOTIFY_DONE});
            std::map<int, TCuttingProxy::TLinkFiles> links = proxy.ByConnection();
            ASSERT_EQ(links[1].started.size(), 1u);
            EXPECT_EQ(links[1].started[0], cutFile);
            EXPECT_GT(links[1].offsets[0], 0);
        }
        ExpectDelivered(server.Storage());
    }
}

// A connection the server accepts and never reads is no refusal: its send times out and the
// job fails, as a stalled connection always did.
TEST_F(SendStreams, AStalledConnectionIsNoRefusalAndFailsTheJob) {
    TRecordingServer server; // one connection at a time: the second is not read while the first lasts
    FFiles = {{"a.mp4", Pattern(16 << 20, 1)}, {"b.mp4", Pattern(16 << 20, 2)}};
    for (auto& [rel, content] : FFiles) WriteBytes(FBase / rel, content);
    TSendTimings timings;
    timings.streams = 2;
    timings.socketTimeoutMs = 300;
    TNotes notes;
    TSocketMgr mgr(notes.Fn(), timings);
    List(mgr);
    EXPECT_EQ(Run(mgr, notes, server.Port()), std::vector<int>{NOTIFY_SEND_FAILED});
}

// A server that refuses every connection fails the job once, as a lost connection does.
TEST_F(SendStreams, AServerRefusingEveryConnectionFailsTheJobOnce) {
    TReceptrad server(FDir.Path() / "server", 65001, "[Security]\nAllowFrom=10.255.255.1");
    ASSERT_TRUE(server.Ready());
    MakeCourse(10);
    for (int streams : {1, 4}) {
        SCOPED_TRACE(streams);
        TSendTimings timings;
        timings.streams = streams;
        TNotes notes;
        TSocketMgr mgr(notes.Fn(), timings);
        List(mgr);
        EXPECT_EQ(Run(mgr, notes, server.Port()), std::vector<int>{NOTIFY_SEND_FAILED});
        EXPECT_TRUE(TOneRegistry::ReadTaskRecords(TASK).empty());
    }
}

// A stream whose queue is empty waits before it closes while another stream may still hand
// files back, and only then.
TEST(SendJobQueue, AStreamWithNothingLeftWaitsOnlyForStreamsThatMayHandFilesBack) {
    std::vector<std::string> paths{"/c/a/big1", "/c/a/big2"};
    std::vector<std::int64_t> sizes{TSendJob::RUN_BYTES, TSendJob::RUN_BYTES};
    auto fresh = [&](TSendJob& job) {
        job.files = &paths;
        job.sizes = &sizes;
        job.Reset(paths.size(), 2);
        job.Take();
        return job.Take(); // stream 1's run
    };
    auto returnsAtOnce = [](std::future<TSendJob::TRun>& f) {
        return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    };
    auto stillWaiting = [](std::future<TSendJob::TRun>& f) {
        return f.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
    };
    {
        // Stream 1 has not been answered: what it hands back goes to stream 0.
        TSendJob job;
        const TSendJob::TRun taken = fresh(job);
        job.FileDone();
        job.Account(700);
        auto waiter = std::async(std::launch::async, [&] { return job.TakeReturned(0); });
        EXPECT_TRUE(stillWaiting(waiter));
        job.HandBack(1, {taken}, 1, 700, {});
        ASSERT_TRUE(returnsAtOnce(waiter));
        const TSendJob::TRun back = waiter.get();
        EXPECT_EQ(back.first, taken.first);
        EXPECT_EQ(back.end, taken.end);
        EXPECT_TRUE(back.returned);
        EXPECT_EQ(job.Remaining(), 2u);
        EXPECT_EQ(job.Accounted(), 0);
    }
    struct TCase {
        const char* name;
        std::function<void(TSendJob&)> before, during;
    };
    const TCase cases[] = {
        {"other answered", [](TSendJob& j) { j.Answered(1); }, nullptr},
        {"other ended", [](TSendJob& j) { j.StreamEnded(1); }, nullptr},
        {"other answered later", nullptr, [](TSendJob& j) { j.Answered(1); }},
        {"job stopped", nullptr, [](TSendJob& j) { j.Terminate(); }},
        {"job failed", nullptr, [](TSendJob& j) { j.Fail(NOTIFY_SEND_FAILED); }},
        {"other waits too", nullptr, [](TSendJob& j) { EXPECT_TRUE(j.TakeReturned(1).Empty()); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TSendJob job;
        fresh(job);
        if (c.before) c.before(job);
        auto waiter = std::async(std::launch::async, [&] { return job.TakeReturned(0); });
        if (c.during) {
            EXPECT_TRUE(stillWaiting(waiter));
            c.during(job);
        }
        ASSERT_TRUE(returnsAtOnce(waiter));
        EXPECT_TRUE(waiter.get().Empty());
    }
}

// The queue's runs: small files of one folder go together (up to a count and a size), a
// big file goes alone, and a folder change ends a run.
TEST(SendJobQueue, RunsKeepToOneFolderAndLeaveBigFilesAlone) {
    struct TCase {
        const char* name;
        std::vector<std::pair<std::string, std::int64_t>> files;
        std::vector<std::size_t> runs; // the length of each run, in order
    };
    const std::int64_t big = TSendJob::RUN_BYTES;
    std::vector<std::pair<std::string, std::int64_t>> many;
    for (std::size_t i = 0; i < TSendJob::RUN_FILES + 3; ++i)
        many.emplace_back("/c/a/f" + std::to_string(i), 10);
    std::vector<std::pair<std::string, std::int64_t>> heavy;
    for (int i = 0; i < 5; ++i) heavy.emplace_back("/c/a/f" + std::to_string(i), big / 3);
    const TCase cases[] = {
        {"one folder", {{"/c/a/1", 10}, {"/c/a/2", 10}, {"/c/a/3", 10}}, {3}},
        {"folder change", {{"/c/a/1", 10}, {"/c/a/2", 10}, {"/c/b/1", 10}, {"/c/1", 10}}, {2, 1, 1}},
        {"big file alone", {{"/c/a/1", 10}, {"/c/a/big", big}, {"/c/a/2", 10}, {"/c/a/3", 10}}, {1, 1, 2}},
        {"count limit", many, {TSendJob::RUN_FILES, 3}},
        {"size limit", heavy, {3, 2}},
        {"unknown size", {{"/c/a/1", 10}, {"/c/a/2", -1}, {"/c/a/3", 10}}, {1, 1, 1}},
    };
    for (const TCase& c : cases) {
        std::vector<std::string> paths;
        std::vector<std::int64_t> sizes;
        for (auto& [p, s] : c.files) {
            paths.push_back(p);
            sizes.push_back(s);
        }
        TSendJob job;
        job.files = &paths;
        job.sizes = &sizes;
        job.Reset(paths.size());
        std::vector<std::size_t> runs;
        std::size_t next = 0;
        for (TSendJob::TRun r = job.Take(); !r.Empty(); r = job.Take()) {
            EXPECT_EQ(r.first, next) << c.name;
            next = r.end;
            runs.push_back(r.end - r.first);
        }
        EXPECT_EQ(runs, c.runs) << c.name;
    }
}

} // namespace
