// The main controller: queued messages, the timers' gates, the task file kept current, and
// the queue resuming after the edit dialog.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

#include "client/shell/uMainForm.h"
#include "client/upload/uCourseInfoFile.h"
#include "common/uFileUtil.h"
#include "common/uLog.h"
#include "tests/client/upload/uUploadFakes.h"
#include "tests/support/uQtWait.h"

using namespace kastrel;
using namespace kastrel::client;
using kastrel::testing::TFakeCopier;
using kastrel::testing::TFakeResume;
using kastrel::testing::TFakeSender;
using kastrel::testing::TTempFolder;

namespace {

// Runs the event loop until the condition holds or the bound passes.
bool WaitFor(const std::function<bool()>& cond, int boundMs = 5000) {
    return kastrel::testing::WaitForEvents(cond, boundMs);
}

// Each test drives a real TMainForm over fake sender, copier and resume engines. The fakes are
// shared with the form, so a test can read their counters while the form uses them. Engine results
// are fed in by the test itself, through WmEngineNotify to run the handler at once or
// PostEngineNotify to go through the event loop.
class MainFormTest : public ::testing::Test {
protected:
    TTempFolder tmp;
    std::shared_ptr<TFakeSender> sender = std::make_shared<TFakeSender>();
    std::shared_ptr<TFakeCopier> copier = std::make_shared<TFakeCopier>();
    std::shared_ptr<TFakeResume> resume = std::make_shared<TFakeResume>();
    // Requests in the order they were made, so back() is the latest. The http lambda writes here
    // through the fixture, which outlives the form because each form is a local of a test body.
    std::vector<std::string> urls;

    // May be called more than once in a test: every form gets the same folder, so a later one
    // finds the task file an earlier one left.
    std::unique_ptr<TMainForm> Make(TClientConfig config = {}) {
        std::filesystem::create_directories(tmp.Sub("rec/c"));
        // Fixes the English state texts, which the tests compare literally: "Wait For", "Upload",
        // "Fail", "Succeed 100%".
        FillLanguageTable(TLanguageSet::Other);
        TMainFormDeps deps;
        deps.sender = sender;
        deps.copier = copier;
        deps.resume = resume;
        deps.localIP = "192.168.5.5";
        deps.localIPList = std::vector<std::string>{};
        // A CMS that always sends to 10.0.0.5 and accepts the registration.
        deps.http = [this](const std::string& url) -> std::string {
            urls.push_back(url);
            if (url.find("Geturl.htm") != std::string::npos)
                return "<r><Html HtmlType=\"GetPath\" URL=\"G.aspx\"/><Html HtmlType=\"WriteDatabase\" "
                       "URL=\"W.aspx\"/></r>";
            if (url.find("G.aspx") != std::string::npos)
                return "<r><virpath virpath=\"D:\\S\" virname=\"Web\"/></r>";
            return "0";
        };
        // Matches the IP in Task(). It is filled in only when the test left it empty, so a test
        // can still bring its own list.
        if (config.TrustedHosts.empty()) config.TrustedHosts = "10.0.0.5";
        return std::make_unique<TMainForm>(config, tmp.Path(), deps);
    }
    std::string Task() const {
        // Path is the folder Make() creates. There is no trailing "&", so tests add fields by
        // appending text such as "&CWName=CW2".
        return "RoomName=R&IP=10.0.0.5&Port=80&Path=" + tmp.Sub("rec/c") + "&ArrangeDate=2013-10-15&RoomID=7";
    }
};

} // namespace

TEST_F(MainFormTest, MessagesAreQueuedCallsOnTheMainThread) {
    auto form = Make();
    form->StartTimers();
    form->AddUploadTask(Task());
    // The slot is called directly instead of waiting for the interval. Picking a task turns the
    // timer off, and it comes back on only when the upload has ended.
    form->tmrSelectInfoTimer();
    EXPECT_FALSE(form->tmrSelectInfo.isActive());
    EXPECT_EQ(sender->starts, 0); // WM_UPLOAD_START is handled after the tick returns
    ASSERT_TRUE(WaitFor([&] { return sender->starts == 1; }));
    EXPECT_EQ(sender->host, "10.0.0.5");
    EXPECT_TRUE(form->tmrUploadProcessing.isActive());
    EXPECT_TRUE(form->Sending());

    // Posted from another thread, as an engine would do it. After join() the message is surely
    // queued, yet the main thread has not run its loop since, so the row must still be unchanged.
    std::thread engine([&] { form->PostEngineNotify(NOTIFY_DONE, 0); });
    engine.join();
    EXPECT_EQ(form->TaskList().Row(0).State, "Upload"); // not yet: it is a posted message
    ASSERT_TRUE(WaitFor([&] { return form->TaskList().Row(0).State == "Succeed 100%"; }));
    EXPECT_FALSE(form->Sending());
    EXPECT_FALSE(form->tmrUploadProcessing.isActive());
    EXPECT_TRUE(form->tmrSelectInfo.isActive());
    // The last request is the registration, and its path starts with the virname from the G.aspx
    // reply, not with the disk path.
    EXPECT_NE(urls.back().find("/UploadResource/W.aspx?Path=Web/192.168.5.5/7/"), std::string::npos);
}

// Each result reaches the one side the route table names: the download side's never touch the
// upload row, and an upload result never reaches the download flow.
TEST_F(MainFormTest, EngineResultsReachOnlyTheirSide) {
    auto form = Make();
    std::vector<std::pair<int, long long>> downloads;
    form->SetDownLoadNotifyHandler([&](int code, long long lParam) { downloads.emplace_back(code, lParam); });
    form->StartTimers();
    form->AddUploadTask(Task());
    form->tmrSelectInfoTimer();
    ASSERT_TRUE(WaitFor([&] { return sender->starts == 1; }));
    // The lParam values all differ, so a lost, swapped or repeated notification shows up when the
    // whole list is compared.
    const std::vector<std::pair<int, long long>> expected = {{NOTIFY_DOWNLOAD_FAILED, 41},
                                                             {NOTIFY_DOWNLOAD_DONE, 42},
                                                             {NOTIFY_RECORD_FAILED, 43},
                                                             {NOTIFY_COURSELIST_FAILED, 44}};
    for (const auto& [code, lParam] : expected) {
        form->WmEngineNotify(code, lParam);
        EXPECT_EQ(form->TaskList().Row(0).State, "Upload") << code;
        EXPECT_TRUE(form->Sending()) << code;
    }
    EXPECT_EQ(downloads, expected);
    // The counterpart: this one must change the row and leave the download list at its four
    // entries.
    form->WmEngineNotify(NOTIFY_SEND_FAILED, 0);
    EXPECT_EQ(form->TaskList().Row(0).State, "Fail");
    EXPECT_EQ(downloads, expected);
}

// A handler's error stays in that handler: the program and the calls after it go on.
TEST_F(MainFormTest, PostedCallThatThrowsEndsOnlyItself) {
    auto form = Make();
    bool after = false;
    form->Post([] { throw std::runtime_error("database or disk is full"); });
    // Queued behind the throwing call, so it runs only if the exception did not escape into the
    // event loop.
    form->Post([&] { after = true; });
    EXPECT_TRUE(WaitFor([&] { return after; }));
}

TEST_F(MainFormTest, GatesAndStoppedEngines) {
    auto form = Make();
    form->StartTimers();
    form->AddUploadTask(Task());
    // With the gate closed a tick must leave the row waiting; the same tick succeeds once the gate
    // is open again.
    form->FUploadAllowed = false;
    form->tmrSelectInfoTimer();
    EXPECT_EQ(form->TaskList().Row(0).State, "Wait For");
    form->FUploadAllowed = true;
    form->tmrSelectInfoTimer();
    ASSERT_TRUE(WaitFor([&] { return sender->starts == 1; }));
    form->StopEngines();
    EXPECT_EQ(sender->stops, 1);
    form->PostEngineNotify(NOTIFY_DONE, 0);
    // Gives a queued notification its chance to run. Without this turn the row would read "Upload"
    // simply because nothing had been handled yet.
    QCoreApplication::processEvents();
    EXPECT_EQ(form->TaskList().Row(0).State, "Upload"); // dropped after the stop
}

TEST_F(MainFormTest, QueueResumesWhenTheEditDialogCloses) {
    auto form = Make();
    form->StartTimers();
    form->AddUploadTask(Task());
    form->tmrSelectInfoTimer();
    ASSERT_TRUE(WaitFor([&] { return sender->starts == 1; }));
    form->SetEditing(true);
    // The failure ends the upload, but while editing is on the queue's timer stays off.
    // SetEditing(false) is then what starts it, with no further engine result needed.
    form->WmEngineNotify(NOTIFY_SEND_FAILED, 0);
    EXPECT_EQ(form->TaskList().Row(0).State, "Fail");
    EXPECT_FALSE(form->tmrSelectInfo.isActive());
    form->SetEditing(false);
    EXPECT_TRUE(form->tmrSelectInfo.isActive());
}

// What a restart would find: the task file with its journal replayed, one text a line.
std::string StoredTexts(const std::string& file) {
    std::string out;
    // A fresh keeper reads only what is on disk, so the result doesn't depend on what the form
    // holds in memory.
    for (const auto& text : TTaskFileKeeper(file).Load()) out += text + "\n";
    return out;
}

TEST_F(MainFormTest, TaskFileFollowsTheListButNotWhileItIsRead) {
    {
        auto form = Make();
        form->AddUploadTask(Task());
        // Written at the end of this turn of the event loop, before any shut-down.
        EXPECT_FALSE(std::filesystem::exists(form->TaskFilePath()));
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(form->TaskFilePath()); }));
        // The raw file is XML, so the "&" between fields is stored as "&amp;".
        EXPECT_NE(ReadFile(form->TaskFilePath()).find("<Info>RoomName=R&amp;IP=10.0.0.5"), std::string::npos);
        form->AddUploadTask(Task() + "&CWName=CW2");
        // Saves without waiting for the event loop, so both rows are stored before the form goes
        // away at the end of this block.
        form->SaveTaskList(form->TaskFilePath());
    }
    auto form = Make();
    const std::string stored = ReadFile(form->TaskFilePath());
    std::vector<std::string> seen;
    form->SetCommandHandler([&](const std::string& text) {
        seen.push_back(text);
        // While the file is read, the half-restored list must not replace it.
        EXPECT_EQ(ReadFile(form->TaskFilePath()), stored);
        form->AddUploadTask(text);
    });
    // Hands each stored text to the command handler before it returns, which is why the counts can
    // be checked without running the event loop.
    form->LoadTaskList(form->TaskFilePath());
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(form->TaskList().Count(), 2);
    EXPECT_EQ(form->TaskList().Row(1).CWName, "CW2");
    // Row 1 is the CW2 task. The check goes through StoredTexts because a removal may sit in the
    // journal while the task file still holds the old text.
    form->DeleteTask(1);
    EXPECT_TRUE(WaitFor([&] { return StoredTexts(form->TaskFilePath()).find("CW2") == std::string::npos; }));
}

// Watches a folder for files renamed into it: each atomic rewrite of the task file is one.
class TRewrites {
public:
    // Non-blocking, so that Count() ends when no events are left instead of hanging. Only renames
    // into the folder are watched; appending to a journal doesn't count.
    explicit TRewrites(const std::string& folder) : FFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(FFd, folder.c_str(), IN_MOVED_TO);
    }
    ~TRewrites() { ::close(FFd); }
    // Returns the total since the watch began, not the number since the last call, so callers
    // compare it with an earlier value.
    int Count() {
        alignas(inotify_event) char buf[4096];
        // One read can return several events of different sizes. Each is a fixed header followed
        // by len bytes of padded name, so the step is the header size plus len: 16 + 16 = 32 bytes
        // for a len of 16.
        for (ssize_t n; (n = ::read(FFd, buf, sizeof buf)) > 0;)
            for (char* p = buf; p < buf + n;
                 p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
                if (std::string(reinterpret_cast<inotify_event*>(p)->name) == TASK_FILE_NAME) ++FCount;
        return FCount;
    }

private:
    int FFd;
    int FCount = 0;
};

// A batch of changes in one turn is one write; a registered row is on disk before the
// handler that registered it returns; once the file is there, changes go to its journal.
TEST_F(MainFormTest, TaskFileChangesOfOneTurnAreWrittenOnceAndARegistrationAtOnce) {
    auto form = Make();
    // Set up before the first change, as inotify reports nothing that happened earlier.
    TRewrites rewrites(tmp.Path());
    for (int i = 0; i < 20; ++i) form->AddUploadTask(Task() + "&ProcessingID=P" + std::to_string(i));
    EXPECT_EQ(rewrites.Count(), 0);
    ASSERT_TRUE(WaitFor([&] { return rewrites.Count() == 1; }));
    // One more turn of the loop shows that no second write trails the first.
    QCoreApplication::processEvents();
    EXPECT_EQ(rewrites.Count(), 1);
    EXPECT_NE(StoredTexts(form->TaskFilePath()).find("ProcessingID=P19"), std::string::npos);

    form->StartTimers();
    form->tmrSelectInfoTimer();
    ASSERT_TRUE(WaitFor([&] { return sender->starts == 1; }));
    // Lets changes made by starting the upload settle, so the count taken next is a steady base.
    QCoreApplication::processEvents();
    const int before = rewrites.Count();
    form->WmEngineNotify(NOTIFY_DONE, 0); // registered: the row leaves the file at once
    EXPECT_EQ(form->TaskList().Row(0).State, "Succeed 100%");
    EXPECT_EQ(rewrites.Count(), before);
    EXPECT_EQ(StoredTexts(form->TaskFilePath()).find("ProcessingID=P0&"), std::string::npos);
    // The old text is still in the task file itself: the removal was recorded in the journal, and
    // only a replay of both drops the row.
    EXPECT_NE(ReadFile(form->TaskFilePath()).find("ProcessingID=P0&"), std::string::npos);
}

TEST_F(MainFormTest, NextProgramStartsWithTheErrorColumnAsItsArgument) {
    const std::string script = tmp.Sub("next.sh"), out = tmp.Sub("next.out");
    // The script writes to a ".part" file and renames it, so once the output exists it is
    // complete. It records the argument count and the first argument.
    WriteFileAtomic(script,
                    "#!/bin/sh\necho \"$#:$1\" > " + out + ".part && mv " + out + ".part " + out + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    TClientConfig config;
    config.NextExecute = script;
    auto form = Make(config);
    form->StartTimers();
    form->AddUploadTask(Task());
    form->tmrSelectInfoTimer();
    ASSERT_TRUE(WaitFor([&] { return sender->starts == 1; }));
    form->WmEngineNotify(NOTIFY_DONE, 0);
    EXPECT_EQ(form->TaskList().Row(0).State, "Succeed 100%");
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(out); }));
    // Exactly one argument arrived, and for a successful row its text is "Null".
    EXPECT_EQ(ReadFile(out), "1:Null\n");
}

TEST_F(MainFormTest, ATaskLeavesItsTrailInTheLog) {
    TLog log(tmp.Path(), "Dispatra_");
    InstallLogging(&log, nullptr, "Dispatra:");
    {
        auto form = Make();
        form->StartTimers();
        form->AddUploadTask(Task());
        form->tmrSelectInfoTimer();
        EXPECT_TRUE(WaitFor([&] { return sender->starts == 1; }));
        form->WmEngineNotify(NOTIFY_DONE, 0);
    }
    // Detaches the log before it goes out of scope. The form is already gone by then, so its
    // closing lines are in the file too.
    InstallLogging(nullptr, nullptr, "Dispatra:");
    const std::string text = ReadFile(log.TodayFile());
    const std::string c = tmp.Sub("rec/c");
    const std::string lines[] = {
        "---------->>>" + Task(),
        "Send GetURL.htm Request Begin:---->>http://10.0.0.5:80/UploadResource/Geturl.htm?ABCD=",
        "Send GetURL.htm Request End:---->><r><Html",
        "Send HTTP Request---->>:http://10.0.0.5:80/UploadResource/G.aspx?ArrangeDate=2013-10-15",
        "Send HTTP Request Info---->>:<r><virpath",
        "Courseware Server Save Path:D:\\S\\192.168.5.5\\7\\CW",
        "Get into TCP Send Mode--->>Host:10.0.0.5",
        "Start Network Send data",
        "Send Write SQL URL Begin---->:http://10.0.0.5:80/UploadResource/W.aspx?Path=Web/192.168.5.5/7/CW",
        "Send Write SQL URL End---->:0",
        "CourseWare Path:" + c + "Succeed",
        "Course Path:" + c + "Succeed", // the balloon, headless
        "Change CourseWare Path:" + c + "---->State：Succeed 100%",
        "Change Upload Timer State:Ture",
    };
    // Moves past each match, so the entries must appear in this order, though other text may stand
    // between them. Entries may be just the start of a logged line.
    size_t at = 0;
    for (const auto& line : lines) {
        size_t found = text.find(line, at);
        // Must stop the test here: adding to npos would wrap round and restart the search near the
        // beginning.
        ASSERT_NE(found, std::string::npos) << line << "\nin\n" << text;
        at = found + line.size();
    }
}

// Timers and posted calls need an application object, so it is created before any test runs and
// outlives them all.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
