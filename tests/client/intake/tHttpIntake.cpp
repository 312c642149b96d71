/*
 * Drives THttpIntake over loopback HTTP with a fake host and a separate thread in the role of the
 * main thread. Commands that add a task are posted to that thread and their requests wait for it,
 * while state queries are answered from a snapshot without it. The fixture builds thread and host
 * first; Open then creates the server and a client for its port. The tests judge the answers, the
 * host's task list and the log, and hold the thread to imitate a busy program.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <deque>

#include "client/intake/uHttpIntake.h"
#include "tests/client/intake/uIntakeTestKit.h"
#include "tests/support/uRawHttp.h"

using namespace kastrel;
using namespace kastrel::client;
using namespace kastrel::client::test;

namespace {

// A stand-in for the Qt main thread: one thread running queued calls in order.
class TFakeMainThread {
public:
    TFakeMainThread() : FThread([this] { Run(); }) {}
    // The flag is set under the mutex so that Run cannot miss it between testing its condition and
    // going to sleep. Calls still queued at that point are dropped, not run.
    ~TFakeMainThread() {
        {
            std::lock_guard lock(FMutex);
            FQuit = true;
        }
        FCv.notify_all();
        FThread.join();
    }
    // The returned function keeps a pointer to this object, so the object must outlive whatever
    // posts through it.
    TMainThreadGate::TPost Post() {
        return [this](std::function<void()> f) {
            {
                std::lock_guard lock(FMutex);
                FQueue.push_back(std::move(f));
            }
            FCv.notify_all();
        };
    }
    std::thread::id Id() const { return FThread.get_id(); }
    // Holding stops further calls from being taken from the queue; a call already running
    // finishes.
    void Hold(bool hold) {
        {
            std::lock_guard lock(FMutex);
            FHold = hold;
        }
        FCv.notify_all();
    }
    // Counts waiting calls only, since Run removes a call from the queue before running it.
    size_t Queued() {
        std::lock_guard lock(FMutex);
        return FQueue.size();
    }

private:
    void Run() {
        std::unique_lock lock(FMutex);
        for (;;) {
            // FQuit is tested apart from FHold, so the destructor can end a thread that is still
            // held.
            FCv.wait(lock, [&] { return FQuit || (!FHold && !FQueue.empty()); });
            if (FQuit) return;
            auto f = std::move(FQueue.front());
            FQueue.pop_front();
            // The call runs without the lock; otherwise Post, Hold and Queued would block for as
            // long as it takes, and a call that posts another would deadlock.
            lock.unlock();
            f();
            lock.lock();
        }
    }
    std::mutex FMutex;
    std::condition_variable FCv;
    std::deque<std::function<void()>> FQueue;
    bool FQuit = false;
    bool FHold = false;
    // Members are built in the order of declaration. The thread comes last because Run uses the
    // mutex, the queue and both flags at once.
    std::thread FThread;
};

// Notes a call from the wrong thread in an atomic flag, which the test reads later on its own
// thread. mainId must be set before the first request can arrive.
class TThreadCheckingHost : public TFakeHost {
public:
    std::thread::id mainId;
    std::atomic<bool> wrongThread{false};
    bool addsRows = false; // as the real host does: a Waiting row with the task's ProcessingID
    void AddUploadTask(const std::string& params) override {
        if (std::this_thread::get_id() != mainId) wrongThread = true;
        TFakeHost::AddUploadTask(params);
        // Cuts the ID out between "ProcessingID=", 13 characters long, and "&CourseName", which
        // relies on these two keys being neighbours. "&ProcessingID=P-new&CourseName=" gives
        // "P-new".
        if (addsRows)
            rows.push_back({params.substr(params.find("ProcessingID=") + 13,
                                          params.find("&CourseName") - params.find("ProcessingID=") - 13),
                            "Waiting"});
    }
};

class HttpIntakeTest : public ::testing::Test {
protected:
    HttpIntakeTest() : home("http") {
        host.mainId = main.Id();
        host.trustedList = "10.1.1.1 10.0.0.2";
    }
    // Port 0 lets the system pick a free port, which Port() then reports to the client. The read
    // timeout of 5 s turns a request that is never answered into a failed result instead of a
    // hang.
    void Open(const std::string& allow = DEFAULT_ALLOW_FROM, int codePage = 65001) {
        intake = std::make_unique<THttpIntake>(host, main.Post(), TAllowList(allow), codePage);
        ASSERT_TRUE(intake->OpenHttpPort(0));
        client = std::make_unique<httplib::Client>("127.0.0.1", intake->Port());
        client->set_read_timeout(5, 0);
    }
    TTempHome home;
    TFakeMainThread main;
    TThreadCheckingHost host;
    // Declared after main and host so that it is destroyed before them: the server must be gone
    // before the thread it posts to and the host it calls.
    std::unique_ptr<THttpIntake> intake;
    std::unique_ptr<httplib::Client> client;
};

} // namespace

TEST_F(HttpIntakeTest, AddCourseBuildsTheParameterStringOnTheMainThread) {
    Open();
    const std::string expiresBefore = HttpDateTwoDaysAgo(); // the answer may fall in the next second
    auto res = client->Get(
        "/AddCourse?roomname=R1&IP=10.0.0.2&Port=80&Path=/rec/c1&ArrangeDate=2026-12-18&StartTime=08:00"
        "&StopTime=09:00&RoomID=3&IsDelete=1&ScheduleID=5&ProcessingID=P9&CourseName=%E7%89%A9%E7%90%86");
    const std::string expiresAfter = HttpDateTwoDaysAgo();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->get_header_value("Pragma"), "no-cache");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache, must-revalidate");
    const std::string expires = res->get_header_value("Expires");
    // Expires depends on the clock, so it is compared with the value computed just before and just
    // after the request; either one is right if a second passed in between.
    EXPECT_TRUE(expires == expiresBefore || expires == expiresAfter) << expires;
    ASSERT_EQ(host.Tasks().size(), 1u);
    // The keys come out in a fixed order and spelling, whatever the query used: "roomname" arrives
    // as RoomName.
    EXPECT_EQ(host.Tasks()[0],
              "RoomName=R1&IP=10.0.0.2&Port=80&Path=/rec/c1&ArrangeDate=2026-12-18&StartTime=08:00"
              "&StopTime=09:00&RoomID=3&IsDelete=1&ScheduleID=5&ProcessingID=P9&CourseName=物理");
    // Shows that the server handed the command over instead of calling the host on its own thread.
    EXPECT_FALSE(host.wrongThread);

    // Documents ignore case; any method; missing keys read empty; CourseName that is not UTF-8 is emptied.
    res = client->Post("/ADDCOURSE?IP=10.1.1.1&Path=/x&CourseName=%FF%FE", "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(host.Tasks().at(1),
              "RoomName=&IP=10.1.1.1&Port=&Path=/x&ArrangeDate=&StartTime=&StopTime=&RoomID=&IsDelete="
              "&ScheduleID=&ProcessingID=&CourseName=");
}

// A value with an "&", a blank or a quote is one value: it reaches the task whole and never
// adds or changes another key.
TEST_F(HttpIntakeTest, AddCourseValuesAreTakenWhole) {
    // Encodes every byte, letters included, so nothing in the value can act as a separator: "&"
    // becomes %26. The unsigned char keeps bytes above 0x7F to two digits, and hex has room for
    // just three characters and the end mark.
    auto enc = [](const std::string& v) {
        std::string out;
        char hex[4];
        for (unsigned char c : v) {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
        return out;
    };
    struct {
        std::string value;
        std::string query; // as sent (GBK under code page 936); empty: the value percent-encoded
        int codePage;
    } cases[] = {
        {"Q&A", "", 65001},       {"Lecture Two", "", 65001},
        {"a\"b", "", 65001},      {"x&IsDelete=1&FKResourceID=99", "", 65001},
        {"trailing ", "", 65001}, {"\xE8\xAF\xBE \xE5\xA0\x82", "%BF%CE%20%CC%C3", 936}, // 课 堂
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Each case needs its own server, because the code page is given when the intake is
        // created.
        Open(DEFAULT_ALLOW_FROM, c.codePage);
        host.tasks.clear();
        const std::string q = c.query.empty() ? enc(c.value) : c.query;
        // CourseName is sent as UTF-8 in every case, unlike the three values built from q, which
        // follow the code page.
        ASSERT_TRUE(client->Get("/AddCourse?RoomName=" + q + "&IP=10.1.1.1&Port=80&Path=/rec/" + q +
                                "&ArrangeDate=2026-12-18&IsDelete=0&ProcessingID=" + q +
                                "&CourseName=" + enc(c.value)));
        ASSERT_EQ(host.Tasks().size(), 1u) << home.LogText();
        const TTaskRecord t = TTaskRecord::Parse(host.Tasks()[0]);
        EXPECT_EQ(t.RoomName, c.value);
        EXPECT_EQ(t.Path, "/rec/" + c.value);
        EXPECT_EQ(t.ProcessingID, c.value);
        EXPECT_EQ(t.CourseName, c.value);
        EXPECT_EQ(t.IP, "10.1.1.1");
        // In the fourth case the value itself contains "&IsDelete=1&FKResourceID=99". If it were
        // split, this would read 1 and FKResourceID, which the query never sends, would read 99.
        EXPECT_EQ(t.IsDelete, "0");
        EXPECT_EQ(t.FKResourceID, "0");
        EXPECT_EQ(t.ArrangeDate, "2026-12-18");
        intake.reset();
    }
}

TEST_F(HttpIntakeTest, OtherDocumentsAnswer404WithTheDocumentName) {
    Open();
    // A document must match as a whole: a trailing slash or an extension makes it a different one.
    for (const char* doc : {"/AddCourse/", "/", "/CheckProcessing.htm", "/Other"}) {
        auto res = client->Get(doc);
        ASSERT_TRUE(res) << doc;
        EXPECT_EQ(res->status, 404) << doc;
        EXPECT_EQ(res->body, std::string("The requested URL ") + doc + " RetInfo.");
        EXPECT_EQ(res->get_header_value("Pragma"), "no-cache");
    }
    EXPECT_TRUE(host.Tasks().empty());
}

TEST_F(HttpIntakeTest, CheckProcessingAnswers) {
    // The state is set before Open, so it is there before the first query. P-run has no row and is
    // answered by the running task's percentage.
    host.taskRunning = true;
    host.curProcessingID = "P-run";
    host.percent = 57;
    host.rows = {{"P-ok", "Succeeded 100%"}, {"P-fail", "Failed"}, {"P-wait", "Waiting"}};
    Open();
    struct {
        const char* id;
        const char* body;
    } cases[] = {{"P-run", "57"}, {"P-ok", "OK"}, {"P-fail", "Fail"}, {"P-wait", "0"}, {"nope", ""}};
    for (const auto& c : cases) {
        // Path and key are written in another case here than in the other tests, and both must
        // still match.
        auto res = client->Get(std::string("/checkprocessing?PROCESSING=") + c.id);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, c.body) << c.id;
    }
}

TEST_F(HttpIntakeTest, SenderOutsideAllowFromIsRefusedOnAcceptAndLoggedOnce) {
    Open("10.0.0.0/8");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(client->Get("/AddCourse?IP=10.1.1.1&Path=/x"));
    EXPECT_TRUE(host.Tasks().empty());
    std::string log = home.LogText();
    const std::string line = "HTTP command refused, sender not in AllowFrom: 127.0.0.1";
    ASSERT_NE(log.find(line), std::string::npos);
    // Searching on from just behind the first hit must find nothing: three refusals, one line.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
}

TEST_F(HttpIntakeTest, UnusablePathsAndValuesAreNotAddedAndLogged) {
    Open();
    // A control byte in another value would make the stored task read back with no Path.
    for (const char* path : {"", "%00%ff", "/rec%00/x", "/a%0Ab", "/a%7Fb", "%1F",
                             "/rec/x&ArrangeDate=2026-12-1%00s", "/rec/x&CourseName=A%0AB"}) {
        // The text is appended unencoded, so the last two entries also bring a key of their own
        // after a usable Path.
        std::string url = std::string("/AddCourse?RoomName=R&IP=10.1.1.1&Path=") + path;
        auto res = client->Get(url);
        ASSERT_TRUE(res) << path;
        // A refused command gets the same 200 and empty body as an accepted one; only the log
        // tells them apart.
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_EQ(res->body, "") << path;
    }
    // A missing Path is treated like an empty one.
    ASSERT_TRUE(client->Get("/AddCourse?RoomName=R"));
    EXPECT_TRUE(host.Tasks().empty());
    std::string log = home.LogText();
    EXPECT_NE(log.find("HTTP command /AddCourse from 127.0.0.1 not added: Path is empty"), std::string::npos);
    EXPECT_NE(log.find("HTTP command /AddCourse from 127.0.0.1 not added: Path holds control characters"),
              std::string::npos);
    EXPECT_NE(log.find("not added: ArrangeDate holds control characters"), std::string::npos) << log;
    EXPECT_NE(log.find("not added: CourseName holds control characters"), std::string::npos) << log;
    // Bytes above 0x7F and blanks are usable.
    ASSERT_TRUE(client->Get("/AddCourse?IP=10.1.1.1&Path=/rec/%E8%AF%BE%20x"));
    EXPECT_EQ(host.Tasks().size(), 1u);
}

TEST_F(HttpIntakeTest, CheckProcessingIsAnsweredFromTheSnapshotWhileTheMainThreadIsBusy) {
    host.rows = {{"P-ok", "Succeeded 100%"}};
    host.addsRows = true;
    Open();
    // The answer comes only after the command has run on the main thread, so the new row exists
    // once Get returns.
    ASSERT_EQ(client->Get("/AddCourse?IP=10.1.1.1&Path=/x&ProcessingID=P-new")->status, 200);
    // No further publish: the row added by the command is in the snapshot already.
    main.Hold(true); // a CMS request on the main thread, say
    for (auto [id, body] : {std::pair{"P-ok", "OK"}, std::pair{"P-new", "0"}, std::pair{"nope", ""}}) {
        auto res = client->Get(std::string("/CheckProcessing?Processing=") + id);
        ASSERT_TRUE(res) << id;
        EXPECT_EQ(res->body, body) << id;
    }
    // The thread is held, so a query that had posted anything would have left it in the queue.
    EXPECT_EQ(main.Queued(), 0u);
    main.Hold(false);
}

TEST_F(HttpIntakeTest, CheckProcessingIsAnsweredUnderIdleAndTricklingCrowds) {
    // Each of the 550 connections needs a descriptor at both ends, and both ends are in this
    // process.
    kastrel::testing::RaiseDescriptorLimit();
    host.rows = {{"P-ok", "Succeeded 100%"}};
    Open();
    kastrel::testing::TCrowd crowd(intake->Port(), 500, 50);
    ASSERT_EQ(crowd.Connected(), 550);
    for (int i = 0; i < 20; ++i) {
        auto res = client->Get("/CheckProcessing?Processing=P-ok");
        // A query starved by the crowd would run into the client's 5 s timeout and give no result.
        ASSERT_TRUE(res) << i;
        EXPECT_EQ(res->body, "OK");
    }
    // And "/AddCourse", which waits on the main thread, still goes through.
    ASSERT_TRUE(client->Get("/AddCourse?IP=10.1.1.1&Path=/x"));
    EXPECT_EQ(host.Tasks().size(), 1u);
}

TEST_F(HttpIntakeTest, StopReleasesARequestWaitingOnTheMainThread) {
    Open();
    main.Hold(true); // the main thread is busy: the request waits
    // Starts at 0, and -1 stands for a request that got no answer. Both status and body are read
    // only after join, so body needs no lock.
    std::atomic<int> status{0};
    std::string body;
    std::thread request([&] {
        auto res = client->Get("/AddCourse?IP=10.1.1.1&Path=/x");
        if (res) {
            body = res->body;
            status = res->status;
        } else {
            status = -1;
        }
    });
    // Stop must find the request already waiting; called earlier, it could close the server before
    // the request arrived and test nothing.
    ASSERT_TRUE(WaitFor([&] { return main.Queued() == 1; }));
    intake->Stop(); // on this thread, as the main thread would at exit: must not deadlock
    request.join();
    // A request released by Stop gets the same answer as an unknown document.
    EXPECT_EQ(status, 404);
    EXPECT_EQ(body, "The requested URL /AddCourse RetInfo.");
    // The posted call outlives its request in the queue. Ending the hold lets the thread take it,
    // and it must then leave the host alone.
    main.Hold(false);
    ASSERT_TRUE(WaitFor([&] { return main.Queued() == 0; }));
    EXPECT_TRUE(host.Tasks().empty()); // the abandoned operation never ran
    EXPECT_NE(home.LogText().find("Http RetInfo:/AddCourse=client is shutting down"), std::string::npos);
}

TEST_F(HttpIntakeTest, PortInUseLogsAndShowsTheBalloon) {
    Open();
    int taken = intake->Port();
    THttpIntake second(host, main.Post(), TAllowList(), 65001);
    EXPECT_FALSE(second.OpenHttpPort(taken));
    // After a failed opening the port reads 0, not the number that was asked for.
    EXPECT_EQ(second.Port(), 0);
    EXPECT_EQ(host.balloons, std::vector<std::string>{"Http端口：" + std::to_string(taken) + "打开失败"});
    EXPECT_NE(home.LogText().find("Client HTTPPort Open Fail"), std::string::npos);

    // Opening again (the port dialog, same port) restarts the server and it answers.
    ASSERT_TRUE(intake->OpenHttpPort(taken));
    // The client made by Open still fits, since the port number has not changed.
    auto res = client->Get("/CheckProcessing?Processing=x");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(HttpIntakeTest, MetricsAnswerTheirOwnListWhichCommandsNothing) {
    intake = std::make_unique<THttpIntake>(host, main.Post(), TAllowList("127.0.0.2"), 65001);
    intake->SetMetrics([] { return std::string("kastrel_x_total 1\n"); }, TAllowList("127.0.0.3"));
    ASSERT_TRUE(intake->OpenHttpPort(0));
    const int port = intake->Port();
    // An answer starts like "HTTP/1.1 403", so the code begins at offset 9 and atoi stops at the
    // blank behind it.
    auto status = [&](const std::string& target, const std::string& from) {
        std::string a = kastrel::testing::Get(port, target, from);
        return a.size() > 12 ? std::atoi(a.c_str() + 9) : 0; // 0: refused at accept
    };
    std::string got = kastrel::testing::Get(port, "/metrics", "127.0.0.3");
    EXPECT_NE(got.find("text/plain; version=0.0.4"), std::string::npos) << got;
    // The blank line ends the headers, so this checks that the body begins with the metrics text.
    EXPECT_NE(got.find("\r\n\r\nkastrel_x_total 1\n"), std::string::npos) << got;
    EXPECT_EQ(status("/metrics", "127.0.0.2"), 403); // a command sender is not a reader
    EXPECT_EQ(status("/CheckProcessing?ProcessingID=P", "127.0.0.3"), 403); // nor is a reader a commander
    EXPECT_EQ(status("/AddCourse?IP=10.1.1.1&Path=/x", "127.0.0.3"), 403);
    EXPECT_EQ(status("/metrics", "127.0.0.4"), 0);
    EXPECT_TRUE(host.Tasks().empty());
    auto counts = intake->Requests().Snapshot();
    EXPECT_EQ((counts[{"/metrics", 200}]), 1u);
    EXPECT_EQ((counts[{"/metrics", 403}]), 1u);
    EXPECT_EQ((counts[{"/AddCourse", 403}]), 1u);
}
