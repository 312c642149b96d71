// Dispatra's main window over a real shell: captions by language, rows following the task
// list, the tray menu's order and its port entry during a send, close-hides, the second
// start bringing the window forward.
#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include "client/gui/frmMainForm.h"
#include "common/gui/frmProgressCell.h"
#include "tests/client/intake/uIntakeTestKit.h"
#include "tests/client/upload/uUploadFakes.h"
#include "tests/support/uFreePort.h"
#include "tests/support/uQtQuit.h"
#include "tests/support/uQtWait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kastrel;
using namespace kastrel::client;
using namespace kastrel::client::test;

namespace {

class MainWindowTest : public ::testing::Test {
protected:
    MainWindowTest() : home("window") { ::setenv("XDG_DATA_HOME", (home.dir / "data").c_str(), 1); }
    void Create(TLanguageSet set = TLanguageSet::Other, const std::string& iniText = "", int httpPort = 0,
                bool tray = false) {
        FillLanguageTable(set);
        // Ports of their own unless one is asked for: 0 is not a usable port setting.
        if (httpPort == 0) httpPort = kastrel::testing::FreeLoopbackPort(SOCK_STREAM, INADDR_ANY);
        std::ofstream(home.dir / "Dispatra.ini")
            << "[HttpServer]\nPort=" << httpPort
            << "\n[Upload]\nUDPPort=" << kastrel::testing::FreeLoopbackPort(SOCK_DGRAM, INADDR_ANY)
            << "\n[Security]\nTrustedHosts=10.0.0.5\n"
            << iniText;
        TShellDeps deps;
        deps.programPath = "/opt/kastrel/dispatra";
        deps.setDefaultUrlHandler = false;
        deps.form.ui = ui;
        deps.form.sender = sender;
        deps.form.copier = std::make_shared<kastrel::testing::TFakeCopier>();
        deps.form.resume = std::make_shared<kastrel::testing::TFakeResume>();
        deps.form.localIP = "192.168.5.5";
        deps.form.localIPList = std::vector<std::string>{};
        // A CMS that sends every task over the network to 10.0.0.5 and accepts it.
        deps.form.http = [](const std::string& url) -> std::string {
            if (url.find("Geturl.htm") != std::string::npos)
                return "<r><Html HtmlType=\"GetPath\" URL=\"G.aspx\"/><Html HtmlType=\"WriteDatabase\" "
                       "URL=\"W.aspx\"/></r>";
            if (url.find("G.aspx") != std::string::npos)
                return "<r><virpath virpath=\"D:\\S\" virname=\"Web\"/></r>";
            return "0";
        };
        shell = std::make_unique<TDispatraShell>(home.dir.string(), deps);
        shell->FormCreate("-OSBOOT");
        window = std::make_unique<TMainWindow>(*shell, tray);
        ui->Attach(window.get());
    }
    void TearDown() override {
        if (shell) shell->FormDestroy();
        window.reset();
    }
    std::string Task() const {
        std::filesystem::create_directories(home.dir / "c1");
        return "RoomName=R&IP=10.0.0.5&Port=80&Path=" + (home.dir / "c1").string() +
               "&ArrangeDate=2026-12-18";
    }
    static std::vector<std::string> Captions(const QMenu* menu) {
        std::vector<std::string> out;
        for (QAction* a : menu->actions()) out.push_back(a->isSeparator() ? "-" : a->text().toStdString());
        return out;
    }

    TTempHome home;
    std::shared_ptr<TWindowUi> ui = std::make_shared<TWindowUi>();
    std::shared_ptr<kastrel::testing::TFakeSender> sender = std::make_shared<kastrel::testing::TFakeSender>();
    std::unique_ptr<TDispatraShell> shell;
    std::unique_ptr<TMainWindow> window;
};

} // namespace

TEST_F(MainWindowTest, CaptionsFollowTheLanguageAndLogoTitle) {
    struct TCase {
        TLanguageSet set;
        const char* ini;
        const char* title;
        const char* page;
        const char* column;
        const char* firstMenu;
    } cases[] = {
        {TLanguageSet::Other, "", "Kastrel Dispatra", "Upload", "Local Path", "Upload Course"},
        {TLanguageSet::Chinese, "", "Kastrel Dispatra", "上传", "本地目录", "上传课件"},
        {TLanguageSet::Other, "[LogoTitle]\nLogoTitle=Campus Uploader\n", "Campus Uploader", "Upload",
         "Local Path", "Upload Course"},
    };
    for (const TCase& c : cases) {
        Create(c.set, c.ini);
        EXPECT_EQ(window->windowTitle().toStdString(), c.title);
        EXPECT_EQ(window->pgcMain->tabText(0).toStdString(), c.page);
        EXPECT_EQ(window->pgcMain->count(), 2);
        EXPECT_EQ(window->lvUploadInfo->model()->columnCount(), 5);
        EXPECT_EQ(window->lvDownLoad->model()->columnCount(), 3);
        EXPECT_EQ(window->lvUploadInfo->model()->headerData(0, Qt::Horizontal).toString().toStdString(),
                  c.column);
        EXPECT_EQ(Captions(window->pmUploadInfo).front(), c.firstMenu);
        TearDown();
        shell.reset();
    }
}

TEST_F(MainWindowTest, RowsFollowTheTaskListAndShowTheirMessageAsHint) {
    auto Cell = [&](int row, int column) {
        return window->lvUploadInfo->model()->index(row, column).data().toString();
    };
    Create();
    shell->HandleCommand(Task());
    shell->HandleCommand(Task() + "&CWName=CW2");
    ASSERT_EQ(window->lvUploadInfo->model()->rowCount(), 2);
    EXPECT_EQ(Cell(0, 1), "10.0.0.5:80");
    EXPECT_EQ(Cell(0, 2), "Wait For");
    EXPECT_EQ(Cell(0, 4), "Null");

    shell->FormShow();
    shell->Form().tmrSelectInfoTimer();
    ASSERT_TRUE(kastrel::testing::WaitForEvents([&] { return sender->starts == 1; }, 5000));
    shell->Form().WmEngineNotify(NOTIFY_SEND_FAILED, 0);
    EXPECT_EQ(Cell(0, 2), "Fail");
    window->lvUploadInfo->selectRow(0);
    EXPECT_EQ(window->lvUploadInfo->toolTip().toStdString(), shell->Form().TaskList().Row(0).Message);
    EXPECT_FALSE(window->lvUploadInfo->toolTip().isEmpty());

    window->lvUploadInfo->selectRow(0); // the row after the current one may go
    window->actDeleteInfoExecute();
    EXPECT_EQ(window->lvUploadInfo->model()->rowCount(), 1);
    EXPECT_EQ(shell->Form().TaskList().Count(), 1);
}

TEST_F(MainWindowTest, TrayMenuInOrderWithThePortEntryOffDuringASend) {
    Create();
    EXPECT_EQ(Captions(window->PopupMenu1),
              (std::vector<std::string>{"Show", "Setting Port", "Open Log", "-", "Time Upload", "-",
                                        "Show Ver", "Exit"}));
    EXPECT_EQ(Captions(window->pmUploadInfo),
              (std::vector<std::string>{"Upload Course", "Upload Video", "Batch Upload", "Delete"}));
    EXPECT_EQ(window->TrayIcon1, nullptr); // no tray here
    // The state column ("Uploading 45%") draws a bar.
    EXPECT_NE(dynamic_cast<TProgressCell*>(window->lvUploadInfo->itemDelegateForColumn(2)), nullptr);
    EXPECT_NE(home.LogText().find("Create Ico Fail!"), std::string::npos);

    window->PopupMenu1Popup();
    EXPECT_TRUE(window->actSettingPort->isEnabled());
    shell->FormShow();
    shell->HandleCommand(Task());
    shell->Form().tmrSelectInfoTimer();
    ASSERT_TRUE(kastrel::testing::WaitForEvents([&] { return shell->Form().Sending(); }, 5000));
    window->PopupMenu1Popup();
    EXPECT_FALSE(window->actSettingPort->isEnabled());
    shell->Form().WmEngineNotify(NOTIFY_DONE, 0);
    ASSERT_TRUE(kastrel::testing::WaitForEvents([&] { return !shell->Form().Sending(); }, 5000));
    window->PopupMenu1Popup();
    EXPECT_TRUE(window->actSettingPort->isEnabled());
}

TEST_F(MainWindowTest, ClosingHidesUntilExitAndASecondStartBringsItBack) {
    Create();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // No tray yet (the panel starts after the program at login): the icon appears once a tray
    // does.
    EXPECT_TRUE(window->tmrTrayWait.isActive());
    window->FTrayProbe = [] { return true; };
    window->tmrTrayWaitTimer();
    ASSERT_NE(window->TrayIcon1, nullptr);
    EXPECT_EQ(window->TrayIcon1->toolTip(), window->windowTitle());
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->ExitRequested());

    shell->CopyDataCommand(""); // a second start without argument
    EXPECT_TRUE(window->isVisible());

    window->WMQueryEndSession(); // the session's end hides it and does not object
    EXPECT_FALSE(window->isVisible());
    window->TrayIcon1DblClick();
    EXPECT_TRUE(window->isVisible());

    window->actExitExecute();
    EXPECT_TRUE(window->ExitRequested());
    EXPECT_FALSE(window->isVisible());
}

// Until a tray exists there is no icon to bring a hidden window back: closing it minimises it.
// A quit then still ends the program, though a minimised window stays visible.
TEST_F(MainWindowTest, WithoutATrayClosingMinimisesAndAQuitStillEnds) {
    Create();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_EQ(window->TrayIcon1, nullptr);
    window->close();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
    EXPECT_FALSE(window->ExitRequested());
    // With a tray whose panel has gone away since, the same.
    window->FTrayProbe = [] { return true; };
    window->tmrTrayWaitTimer();
    ASSERT_NE(window->TrayIcon1, nullptr);
    window->FTrayProbe = [] { return false; };
    window->showNormal();
    window->close();
    EXPECT_TRUE(window->isVisible());

    EXPECT_EQ(kastrel::testing::QuitAsTheProgramsDo(), 0);
    EXPECT_TRUE(window->ExitRequested());
    EXPECT_FALSE(window->isVisible());
}

TEST_F(MainWindowTest, TrayIconCarriesTheCaptionWhenATrayExists) {
    FillLanguageTable(TLanguageSet::Other);
    Create();
    TMainWindow withTray(*shell, true);
    ASSERT_NE(withTray.TrayIcon1, nullptr);
    EXPECT_EQ(withTray.TrayIcon1->toolTip(), "Kastrel Dispatra");
    EXPECT_EQ(withTray.TrayIcon1->contextMenu(), withTray.PopupMenu1);
}

// The HTTP port cannot open at the start, before the window exists: the balloon is shown at
// the tray icon once there is one.
TEST_F(MainWindowTest, ABalloonOfTheStartShowsOnceTheTrayIconExists) {
    const int port = kastrel::testing::FreeLoopbackPort();
    int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    Create(TLanguageSet::Other, "", port, true);
    ASSERT_NE(window->TrayIcon1, nullptr);
    EXPECT_EQ(window->LastBalloon(), "Http端口：" + std::to_string(port) + "打开失败");
    ::close(taken);
}

// The download page: a new row brings it to the front, the columns have their widths and the
// selected row's message is the list's hint.
TEST_F(MainWindowTest, DownloadPageComesForwardAndShowsTheRowsMessageAsHint) {
    Create();
    EXPECT_EQ(window->lvDownLoad->columnWidth(0), 380);
    EXPECT_EQ(window->lvDownLoad->columnWidth(1), 100);
    EXPECT_EQ(window->pgcMain->currentIndex(), 0);
    shell->DownLoad().Flow().AddDownLoadItem("http://10.9.9.9:80/c1", "", "", "", "", "10.9.9.9");
    EXPECT_EQ(window->pgcMain->currentIndex(), 1);
    ASSERT_EQ(window->lvDownLoad->model()->rowCount(), 1);
    // Picked, and refused: 10.9.9.9 is not trusted.
    shell->DownLoad().Flow().tmrDownLoadTimer();
    const auto& rows = shell->DownLoad().Rows();
    ASSERT_TRUE(kastrel::testing::WaitForEvents([&] { return !rows[0].Message.empty(); }, 5000));
    window->lvDownLoad->selectRow(0);
    EXPECT_EQ(window->lvDownLoad->toolTip().toStdString(), rows[0].Message);
    window->lvDownLoad->clearSelection();
    EXPECT_TRUE(window->lvDownLoad->toolTip().isEmpty());
}
