#include <QCoreApplication>
#include <gtest/gtest.h>
#include <httplib.h>

#include "client/shell/uDispatraShell.h"
#include "client/shell/uSingleInstance.h"
#include "client/shell/uVersionHandOver.h"
#include "client/upload/uCourseInfoFile.h"
#include "common/uConfig.h"
#include "common/uInstallPaths.h"
#include "tests/client/intake/uIntakeTestKit.h"
#include "tests/support/uFreePort.h"
#include "tests/support/uNginx.h"
#include "tests/tools/cms-sim/uCmsSimProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace kastrel;
using namespace kastrel::client;
using namespace kastrel::client::test;

namespace {

class TScriptedDialogs : public IShellDialogs {
public:
    bool ok = true;
    std::string upload, http; // empty: leave the field as opened
    bool active = false;
    TTimeOfDay start = 0, stop = 0;
    std::vector<std::string> errors, infos;

    bool DownLoadPath(std::string&) override { return ok; }
    bool PortSetting(std::string& u, std::string& h) override {
        if (!upload.empty()) u = upload;
        if (!http.empty()) h = http;
        return ok;
    }
    bool Timing(bool& a, TTimeOfDay& s, TTimeOfDay& e) override {
        a = active;
        s = start;
        e = stop;
        return ok;
    }
    void ShowInfo(const std::string& caption, const std::string& text) override {
        infos.push_back(caption + "|" + text);
    }
    void ShowError(const std::string& text) override { errors.push_back(text); }
    std::string ip, port;
    bool AddCourse(TCourseDialogValues&) override { return ok; }
    bool AddVideo(TVideoDialogValues&) override { return ok; }
    std::function<void()> whileOpen; // runs while the update dialog is open
    bool UpdateInfo(std::string& i, std::string& p) override {
        if (whileOpen) whileOpen();
        i = ip;
        p = port;
        return ok;
    }
};

struct TFixedTime : ITimeOfDayClock {
    TTimeOfDay now = 12 * 3600;
    TTimeOfDay Now() const override { return now; }
};

class ShellTest : public ::testing::Test {
protected:
    ShellTest() : home("shell") { ::setenv("XDG_DATA_HOME", (home.dir / "data").c_str(), 1); }
    void Create(const std::string& iniText) {
        // Ports of their own: a port of 0 is not a usable setting and would fall back to the
        // program's fixed defaults, which tests running at once would share.
        std::ofstream(home.dir / "d.ini")
            << "[HttpServer]\nPort=" << kastrel::testing::FreeLoopbackPort(SOCK_STREAM, INADDR_ANY)
            << "\n[Upload]\nUDPPort=" << kastrel::testing::FreeLoopbackPort(SOCK_DGRAM, INADDR_ANY) << "\n"
            << iniText;
        TShellDeps deps;
        deps.dialogs = dialogs;
        deps.timeOfDay = clock;
        deps.iniPath = (home.dir / "d.ini").string();
        deps.programPath = "/opt/kastrel/dispatrad";
        deps.setDefaultUrlHandler = false;
        deps.form.localIP = "127.0.0.1";
        deps.form.localIPList = std::vector<std::string>{"127.0.0.1"};
        deps.download.selectIntervalMs = downLoadIntervalMs;
        if (cms) deps.form.http = cms;
        shell = std::make_unique<TDispatraShell>(home.dir.string(), deps);
        shell->FormCreate("-OSBOOT");
    }
    // A request from another thread, with this thread running the event loop meanwhile as
    // the program's main thread would.
    static int Status(int port) {
        std::atomic<int> status{0};
        std::thread t([&] {
            httplib::Client c("127.0.0.1", port);
            auto res = c.Get("/CheckProcessing?Processing=x");
            status = res ? res->status : -1;
        });
        WaitFor([&] {
            QCoreApplication::processEvents();
            return status.load() != 0;
        });
        t.join();
        return status;
    }
    TTempHome home;
    std::shared_ptr<TScriptedDialogs> dialogs = std::make_shared<TScriptedDialogs>();
    std::function<std::string(const std::string&)> cms; // default: the real HttpGet
    std::shared_ptr<TFixedTime> clock = std::make_shared<TFixedTime>();
    std::unique_ptr<TDispatraShell> shell;
    int downLoadIntervalMs = 5000;
};

} // namespace

TEST_F(ShellTest, PortDialogReopensTheHttpPort) {
    Create("");
    int first = shell->HttpPort();
    ASSERT_GT(first, 0);
    EXPECT_EQ(Status(first), 200);

    // Confirmed with the port unchanged: the server restarts on it.
    shell->Form().Config().HttpPort = first;
    shell->actSettingPortExecute();
    EXPECT_EQ(shell->HttpPort(), first);
    EXPECT_EQ(Status(first), 200);

    // Not a number in the upload field: reported, nothing changes.
    dialogs->upload = "10 10";
    dialogs->http = "1";
    shell->actSettingPortExecute();
    EXPECT_EQ(dialogs->errors.size(), 1u);
    EXPECT_EQ(shell->Config().UploadPort, 1010);
    // The upload field converts, the HTTP one does not: the upload port stays changed.
    dialogs->upload = "2020";
    dialogs->http = "http";
    shell->actSettingPortExecute();
    EXPECT_EQ(dialogs->errors.size(), 2u);
    EXPECT_EQ(shell->Config().UploadPort, 2020);
    EXPECT_EQ(shell->HttpPort(), first);

    // Cancel: nothing at all.
    dialogs->ok = false;
    dialogs->upload = "3030";
    shell->actSettingPortExecute();
    EXPECT_EQ(shell->Config().UploadPort, 2020);

    shell->FormDestroy();
    EXPECT_EQ(Status(first), -1); // the port closes with the program
    std::string ini = [&] {
        std::ifstream in(home.dir / "d.ini");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }();
    EXPECT_NE(ini.find("Port=2020"), std::string::npos); // reaches the file at exit
    EXPECT_NE(home.LogText().find("Application Exit"), std::string::npos);
}

TEST_F(ShellTest, TimingGateFollowsTheWindowAndTheDialog) {
    Create("[Timing]\nTimingActive=1\nTimingStartTime=08:00:00\nTimingStopTime=09:00:00\n");
    EXPECT_FALSE(shell->Form().FUploadAllowed); // closed from the start
    EXPECT_FALSE(shell->tmrTiming.isActive());
    shell->FormShow();
    EXPECT_FALSE(shell->Form().FUploadAllowed);
    EXPECT_TRUE(shell->tmrTiming.isActive());
    shell->tmrTimingTimer(); // 12:00, outside
    EXPECT_FALSE(shell->Form().FUploadAllowed);
    clock->now = 8 * 3600 + 30 * 60;
    shell->tmrTimingTimer();
    EXPECT_TRUE(shell->Form().FUploadAllowed);

    // The dialog moves the window across midnight; written at exit as clock times.
    dialogs->active = true;
    dialogs->start = 22 * 3600;
    dialogs->stop = 6 * 3600;
    shell->N1Click();
    EXPECT_TRUE(shell->tmrTiming.isActive());
    shell->tmrTimingTimer();
    EXPECT_FALSE(shell->Form().FUploadAllowed);
    EXPECT_EQ(shell->Timing().FTimingList().size(), 2u);

    // Switched off: the timer runs on and its next tick opens the gate.
    dialogs->active = false;
    shell->N1Click();
    EXPECT_TRUE(shell->tmrTiming.isActive());
    shell->tmrTimingTimer();
    EXPECT_TRUE(shell->Form().FUploadAllowed);

    shell->FormDestroy();
    TClientConfig saved = LoadClientConfig((home.dir / "d.ini").string());
    EXPECT_FALSE(saved.TimingActive);
    EXPECT_EQ(saved.TimingStartTime, "22:00:00");
    EXPECT_EQ(saved.TimingStopTime, "06:00:00");
}

TEST_F(ShellTest, LogoTitleNamesCaptionAndVersionBox) {
    Create("[LogoTitle]\nLogoTitle=Campus Upload\n");
    EXPECT_EQ(shell->Texts().Caption, "Campus Upload");
    shell->mniShowVerClick();
    ASSERT_EQ(dialogs->infos.size(), 1u);
    EXPECT_EQ(dialogs->infos[0].rfind("Campus Upload|Ver:", 0), 0u);
    shell->FormDestroy();

    TClientConfig plain;
    EXPECT_EQ(VersionBoxCaption(plain), "Kastrel Dispatra");
}

TEST_F(ShellTest, HttpAddCourseWaitsForTheMainThread) {
    Create("");
    int port = shell->HttpPort();
    std::atomic<int> status{0};
    std::thread request([&] {
        httplib::Client c("127.0.0.1", port);
        auto res = c.Get("/AddCourse?IP=127.0.0.1&Path=/rec/"
                         "c1&ArrangeDate=2026-12-18&ProcessingID=H1&CourseName=%E8%AF%BE");
        status = res ? res->status : -1;
    });
    // The operation runs when the event loop takes it up.
    ASSERT_TRUE(WaitFor([&] {
        QCoreApplication::processEvents();
        return status.load() != 0;
    }));
    request.join();
    EXPECT_EQ(status, 200);
    ASSERT_EQ(shell->Form().TaskList().Count(), 1);
    EXPECT_EQ(shell->Form().TaskList().Row(0).ProcessingID, "H1");
    EXPECT_NE(shell->Form().TaskList().Row(0).Params.find("&CourseName=课"), std::string::npos);
    shell->FormDestroy();
}

// The answer to "/AddCourse" means the task survives a crash: it is on disk before the answer
// leaves, with no further turn of the event loop.
TEST_F(ShellTest, HttpAddCourseIsOnDiskBeforeItsAnswer) {
    Create("");
    const int port = shell->HttpPort();
    std::atomic<int> status{0};
    std::thread request([&] {
        httplib::Client c("127.0.0.1", port);
        auto res = c.Get("/AddCourse?IP=127.0.0.1&Path=/rec/c2&ArrangeDate=2026-12-18&ProcessingID=H2");
        status = res ? res->status : -1;
    });
    ASSERT_TRUE(WaitFor([&] {
        QCoreApplication::processEvents();
        return shell->Form().TaskList().Count() == 1;
    }));
    const bool answered = WaitFor([&] { return status.load() != 0; });
    request.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(status, 200);
    std::string stored;
    for (const auto& text : TTaskFileKeeper(shell->Form().TaskFilePath()).Load()) stored += text;
    EXPECT_NE(stored.find("ProcessingID=H2"), std::string::npos) << stored;
    shell->FormDestroy();
}

TEST_F(ShellTest, EditedFailedTaskGoesBackToTheQueueWithItsNewAddress) {
    std::vector<std::string> urls;
    cms = [&](const std::string& url) {
        urls.push_back(url);
        return std::string(); // no CMS: every task fails at its first request
    };
    Create("[Security]\nTrustedHosts=10.0.0.5, 10.9.9.9\n");
    shell->FormShow();
    fs::create_directories(home.dir / "c1");
    const std::string task = "RoomName=R&IP=10.0.0.5&Port=80&Path=" + (home.dir / "c1").string() +
                             "&ArrangeDate=2026-12-18&Title=T";
    shell->HandleCommand(task);
    shell->HandleCommand(task);
    const TTaskList& rows = shell->Form().TaskList();
    shell->Form().tmrSelectInfoTimer();
    ASSERT_TRUE(WaitFor([&] {
        QCoreApplication::processEvents();
        return rows.Row(0).State == "Fail";
    }));
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0].rfind("http://10.0.0.5:80/", 0), 0u) << urls[0];

    // Row 1 starts and ends while the edit dialog of row 0 is open: its end does not re-arm
    // the selection; closing the dialog does.
    shell->Form().tmrSelectInfoTimer();
    dialogs->ip = "10.9.9.9";
    dialogs->port = "8081";
    dialogs->whileOpen = [&] {
        EXPECT_TRUE(WaitFor([&] {
            QCoreApplication::processEvents();
            return rows.Row(1).State == "Fail";
        }));
        EXPECT_FALSE(shell->Form().tmrSelectInfo.isActive());
    };
    shell->Manual().lvUploadInfoDblClick(0);
    EXPECT_EQ(rows.Row(0).Target, "10.9.9.9:8081");
    EXPECT_TRUE(shell->Form().tmrSelectInfo.isActive());
    shell->Form().tmrSelectInfoTimer(); // past the end: back to the top
    shell->Form().tmrSelectInfoTimer();
    ASSERT_TRUE(WaitFor([&] {
        QCoreApplication::processEvents();
        return urls.size() == 3;
    }));
    EXPECT_EQ(urls[2].rfind("http://10.9.9.9:8081/", 0), 0u) << urls[2];
    shell->FormDestroy();
}

// A web page, another PC of the LAN and a second start each name a CMS that is not trusted:
// no row is added and the CMS (a recording one on another loopback address) is never asked.
// The page of a trusted site, and a CMS listed in TrustedHosts, still go through.
TEST_F(ShellTest, CommandsNamingAnUntrustedCmsAddNothingAndContactNothing) {
    kastrel::testing::TCmsSimProcess sim((home.dir / "cms").string(), {"--host", "127.0.0.2"});
    Create(""); // WebIP 127.0.0.1 alone is trusted
    shell->FormShow();
    fs::create_directories(home.dir / "c1");
    const std::string folder = (home.dir / "c1").string();
    const std::string query =
        "Port=" + std::to_string(sim.Port()) + "&Path=" + folder + "&ArrangeDate=2026-12-18";
    auto get = [&](const std::string& target, const httplib::Headers& headers) {
        std::atomic<int> status{0};
        std::string body;
        std::thread t([&] {
            httplib::Client c("127.0.0.1", shell->HttpPort());
            auto res = c.Get(target, headers);
            if (res) body = res->body;
            status = res ? res->status : -1;
        });
        WaitFor([&] {
            QCoreApplication::processEvents();
            return status.load() != 0;
        });
        t.join();
        return std::pair<int, std::string>(status, body);
    };
    auto logged = [&](const std::string& text) {
        return WaitFor([&] {
            QCoreApplication::processEvents();
            return home.LogText().find(text) != std::string::npos;
        });
    };
    // A page of a foreign site, whatever CMS it names: 403.
    EXPECT_EQ(get("/AddCourse?IP=127.0.0.2&" + query, {{"Referer", "http://evil.example/page.html"}}).first,
              403);
    EXPECT_EQ(get("/AddCourse?IP=127.0.0.1&" + query, {{"Origin", "http://10.6.6.6:8080"}}).first, 403);
    EXPECT_TRUE(logged("refused (403): Referer http://evil.example/page.html not trusted"));
    // No header, as a CMS server sends it: judged by the CMS it names; the reply stays 200, empty.
    EXPECT_EQ(get("/AddCourse?IP=127.0.0.2&" + query, {}), std::make_pair(200, std::string()));
    EXPECT_TRUE(logged("not added: CMS host 127.0.0.2 not trusted: 127.0.0.2 is not in TrustedHosts"));
    // A datagram from the LAN, and a second start's argument.
    const std::string params = "RoomName=R&IP=127.0.0.2&" + query;
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(shell->UdpPort()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(s, params.data(), params.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(s);
    EXPECT_TRUE(logged("Upload command refused, CMS host 127.0.0.2 not trusted"));
    // Another CMS, so that the refusal is not a repeat (repeats are only counted).
    const std::string other = "RoomName=R&IP=127.0.0.3&" + query + "&RoomID=2";
    shell->CopyDataCommand(other);
    EXPECT_TRUE(
        logged("not trusted: 127.0.0.3 is not in TrustedHosts (empty: the WebIP 127.0.0.1 and the storage "
               "hosts it names): " +
               other));
    EXPECT_EQ(shell->Form().TaskList().Count(), 0);
    EXPECT_TRUE(sim.Requests().empty());

    // A page served from a trusted host is the CMS's own: taken.
    EXPECT_EQ(get("/AddCourse?IP=127.0.0.1&" + query, {{"Referer", "http://127.0.0.1/cms/page"}}).first, 200);
    EXPECT_EQ(shell->Form().TaskList().Count(), 1);
    // Listed, the same CMS is taken too, and asked once its task is selected.
    shell->Form().Config().TrustedHosts = "127.0.0.1, 127.0.0.2";
    shell->CopyDataCommand(params);
    ASSERT_EQ(shell->Form().TaskList().Count(), 2);
    shell->Form().FUploadAllowed = true;
    ASSERT_TRUE(WaitFor([&] {
        QCoreApplication::processEvents();
        shell->Form().tmrSelectInfoTimer();
        return !sim.RequestsFor("Geturl.htm").empty();
    }));
    for (const auto& r : sim.Requests()) EXPECT_EQ(r.path.rfind("/UploadResource/", 0), 0u) << r.path;
    shell->FormDestroy();
}

TEST_F(ShellTest, ProjectCommandDatesTheScheduleForTheDialogs) {
    Create("");
    shell->HandleCommand("/rec/abc/default.mpj");
    EXPECT_EQ(shell->Schedule().FArrangeDate.size(), 10u); // today, "YYYY-MM-DD"
    EXPECT_EQ(shell->Schedule().FStartTime, "");
    ASSERT_EQ(shell->Form().TaskList().Count(), 1);
    EXPECT_NE(shell->Form().TaskList().Row(0).Params.find("&ArrangeDate=" + shell->Schedule().FArrangeDate),
              std::string::npos);
    shell->FormDestroy();
}

namespace {

struct TFakeStore : IVersionStore {
    bool first = false;
    std::string newer;
    bool RegisterVersion(int) override { return first; }
    std::string GetNewerExePath(int) override { return newer; }
};

} // namespace

TEST(VersionHandOver, StartsOnlyASafeNewerProgram) {
    TTempHome home("version");
    fs::path exe = home.dir / "newer";
    std::ofstream(exe) << "#!/bin/sh\n";
    fs::permissions(exe, fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> started;
    auto spawn = [&](const std::string& p, const std::vector<std::string>& args) {
        started.push_back(p + " " + args.at(0));
        return true;
    };
    TFakeStore store;
    store.newer = exe.string();
    EXPECT_TRUE(HandOverToNewerVersion(store, 5, "RoomName=x", spawn));
    EXPECT_EQ(started, std::vector<std::string>{exe.string() + " RoomName=x"});

    store.first = true; // the key was just created: no newer program to ask for
    EXPECT_FALSE(HandOverToNewerVersion(store, 5, "", spawn));
    store.first = false;

    fs::permissions(exe, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(HandOverToNewerVersion(store, 5, "", spawn));
    EXPECT_NE(home.LogText().find("Newer version not started, writable by other accounts: " + exe.string()),
              std::string::npos);
    store.newer = (home.dir / "gone").string();
    EXPECT_FALSE(HandOverToNewerVersion(store, 5, "", spawn));
    store.newer = home.dir.string(); // a folder
    EXPECT_FALSE(HandOverToNewerVersion(store, 5, "", spawn));
    EXPECT_EQ(started.size(), 1u);
}

// This build's own version against the machine's store: the first start records it, the
// same version finds nothing newer, and a newer one recorded from this same file is not started.
TEST(VersionHandOver, ThisBuildAgainstTheRealStore) {
    TTempHome home("version-store");
    const int version = VersionNumber();
    ASSERT_GT(version, 0) << GetVersionText();
    std::vector<std::string> started;
    auto spawn = [&](const std::string& p, const std::vector<std::string>& args) {
        started.push_back(p + " " + args.at(0));
        return true;
    };
    auto store = MachineVersionStore();
    EXPECT_FALSE(HandOverToNewerVersion(*store, version, "A", spawn));
    EXPECT_FALSE(HandOverToNewerVersion(*store, version, "B", spawn));
    EXPECT_TRUE(started.empty());
    // A newer build that ran from this same file is not handed over to: it would be this
    // program again, started again and again.
    EXPECT_EQ(store->GetNewerExePath(version + 1), "");
    EXPECT_FALSE(HandOverToNewerVersion(*store, version, "C", spawn));
    EXPECT_TRUE(started.empty());
    EXPECT_NE(home.LogText().find("Newer version not started, it is this program: " + GetExePath()),
              std::string::npos);
}

// A socket of another account's program in the machine dir gets no command of ours.
TEST(SingleInstance, SocketOfAnotherAccountGetsNoCommand) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a socket of another account";
    TTempHome home("instance-foreign");
    std::vector<std::string> got;
    std::mutex m;
    TInstanceServer server(
        [&](const std::string& c) {
            std::lock_guard lock(m);
            got.push_back(c);
        },
        [](const std::function<void()>& op) {
            op();
            return true;
        });
    server.Start();
    ASSERT_EQ(::chown(InstanceSocketPath().c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ForwardToRunningInstance("RoomName=secret"));
    server.Stop();
    EXPECT_TRUE(got.empty());
    EXPECT_NE(home.LogText().find("Repeat Startup refused: instance socket"), std::string::npos);
}

TEST(SingleInstance, OneHolderAndACommandChannel) {
    TTempHome home("instance");
    TInstanceLock first;
    ASSERT_TRUE(first.First());
    EXPECT_FALSE(TInstanceLock().First());
    EXPECT_FALSE(ForwardToRunningInstance("lost")); // nobody listens: dropped after the looks

    std::mutex m;
    std::vector<std::string> got;
    std::atomic<bool> accept{true};
    TInstanceServer server(
        [&](const std::string& c) {
            std::lock_guard lock(m);
            got.push_back(c);
        },
        [&](const std::function<void()>& op) {
            op();
            return accept.load();
        });
    server.Start();
    EXPECT_TRUE(ForwardToRunningInstance("RoomName=课&Path=/x"));
    EXPECT_TRUE(ForwardToRunningInstance(""));
    accept = false; // the running instance is closing: the sender learns it was not handled
    EXPECT_FALSE(ForwardToRunningInstance("late"));
    server.Stop();
    EXPECT_EQ(got, (std::vector<std::string>{"RoomName=课&Path=/x", "", "late"}));
    EXPECT_FALSE(fs::exists(InstanceSocketPath()));
}

// A course on a host outside TrustedHosts is not fetched: the command is refused at arrival,
// and a row that gets past it (restored from the row file) fails when it is picked.
TEST_F(ShellTest, DownloadFromAnUntrustedCourseHostFetchesNothing) {
    fs::path store = home.dir / "store";
    fs::create_directories(store / "CW1");
    std::ofstream(store / "CW1/RecordInfo.xml") << "<Info><F Path=\"a.txt\"/></Info>";
    std::ofstream(store / "CW1/a.txt") << "course text";
    kastrel::testing::TNginx nginx(home.dir / "nginx", store, "Courseware", "127.0.0.2");
    kastrel::testing::TCmsSimProcess cmsSim((home.dir / "cms").string()); // the LMS and the editor service
    std::string port = std::to_string(cmsSim.Port());
    SetExeDir(home.dir.string());
    downLoadIntervalMs = 20;
    Create("[Editor]\nPort=" + port + "\n"); // 127.0.0.1 (WebIP) alone is trusted
    const std::string url = nginx.Url("/Courseware/CW1");
    shell->HandleCommand(url + "*77*9*127.0.0.1*" + port);
    const auto& rows = shell->DownLoad().Rows();
    EXPECT_TRUE(rows.empty());
    EXPECT_NE(home.LogText().find("Download command refused, course host of " + url + " not trusted"),
              std::string::npos);
    shell->HandleCommand("htapp://127.0.0.2:1/list.xml");
    EXPECT_NE(home.LogText().find("Course list command refused, list host of http://127.0.0.2:1/list.xml"),
              std::string::npos);

    shell->DownLoad().Flow().AddDownLoadItem(url, "127.0.0.1", port, "", "9", "127.0.0.2");
    ASSERT_TRUE(WaitFor([&] {
        QCoreApplication::processEvents();
        return !rows.empty() && rows[0].State == shell->Form().Texts().DownFailed;
    }));
    EXPECT_EQ(rows[0].Message.rfind("Host not trusted: course host 127.0.0.2", 0), 0u) << rows[0].Message;
    EXPECT_FALSE(fs::exists(home.dir / "DownCourse"));
    EXPECT_TRUE(cmsSim.Requests().empty()); // neither the LMS nor the editor heard of it
    shell->FormDestroy();
    SetExeDir("");
}

TEST_F(ShellTest, EditorDownloadCommandEndsWithTheEditorAskedToOpenTheCourse) {
    fs::path store = home.dir / "store";
    fs::create_directories(store / "CW1");
    std::ofstream(store / "CW1/RecordInfo.xml") << "<Info><F Path=\"a.txt\"/><F Path=\"Project.ms\"/></Info>";
    std::ofstream(store / "CW1/a.txt") << "course text";
    std::ofstream(store / "CW1/Project.ms") << "<Info/>";
    kastrel::testing::TNginx nginx(home.dir / "nginx", store, "Courseware", "127.0.0.2");
    kastrel::testing::TCmsSimProcess cmsSim((home.dir / "cms").string()); // the CMS and the editor service
    std::string port = std::to_string(cmsSim.Port());
    SetExeDir(home.dir.string());
    downLoadIntervalMs = 20;
    Create("[Editor]\nPort=" + port + "\n[Security]\nTrustedHosts=127.0.0.1 127.0.0.2\n");
    shell->HandleCommand(nginx.Url("/Courseware/CW1") + "*77*9*127.0.0.1*" + port);
    const auto& rows = shell->DownLoad().Rows();
    ASSERT_TRUE(WaitFor(
        [&] {
            QCoreApplication::processEvents();
            return !rows.empty() && rows[0].State == shell->Form().Texts().DownSucceeded + " 100%";
        },
        std::chrono::seconds(20)));
    std::string folder = rows[0].CourseFolder;
    EXPECT_EQ(fs::path(folder).parent_path().parent_path(), home.dir / "DownCourse");
    std::ifstream in(fs::path(folder) / "a.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "course text");
    auto open = cmsSim.RequestsFor("OpenFile");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].query, "ID=77&FilePath=" + folder + "&IP=127.0.0.1&DeleteCourse=0");
    shell->FormDestroy();
    SetExeDir("");
    std::ifstream ini(home.dir / "d.ini");
    std::string iniText((std::istreambuf_iterator<char>(ini)), std::istreambuf_iterator<char>());
    EXPECT_NE(iniText.find("[Editor]\nPort=" + port), std::string::npos) << iniText;
}
