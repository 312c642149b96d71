// Receptra's window over a real controller: the job list following the job rows changed on
// other threads, the tray menu, close-hides, the port dialog's restart flow.
#include <QApplication>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "common/gui/frmProgressCell.h"
#include "server/gui/frmMainForm.h"
#include "server/gui/frmSettingPortForm.h"
#include "server/gui/uShowRequest.h"
#include "server/transcode/uTransCoder.h"
#include "tests/support/uFreePort.h"
#include "tests/support/uQtQuit.h"
#include "tests/support/uQtWait.h"
#include "tests/support/uTempDir.h"

using namespace kastrel;
using namespace kastrel::server;

namespace {

// Converters whose progress the test sets; every start is accepted.
class TFakeCoder : public ITransCoder {
public:
    intptr_t CreateTransCodecObject() override { return ++last; }
    int StartConvert(intptr_t, const char*, int, int, const char*, int) override { return 0; }
    int GetProgressValues(intptr_t) override { return progress; }
    int StopConvert(intptr_t) override { return 0; }
    void DestoryTransCodecObject(intptr_t) override {}
    std::atomic<intptr_t> last{0};
    std::atomic<int> progress{0};
};

class ReceptraWindowTest : public ::testing::Test {
protected:
    ReceptraWindowTest() : home(kastrel::testing::TempDir("receptra-window")) {
        std::filesystem::create_directories(home / "machine");
        ::setenv("KASTREL_MACHINE_DIR", (home / "machine").c_str(), 1);
        uploadPort = kastrel::testing::FreeLoopbackPort();
        std::ofstream(home / "Receptra.ini")
            << "[Upload]\nPort=" << uploadPort
            << "\n[HttpServer]\nPort=" << kastrel::testing::FreeLoopbackPort() << "\n";
        controller = std::make_unique<TReceptraController>(
            home.string(), [this](const std::string& t) { notices.push_back(t); }, "127.0.0.1");
        controller->FormCreate();
        window = std::make_unique<TReceptraWindow>(*controller, &jobs, false);
        window->FNotice = [this](const std::string& t) { notices.push_back(t); };
    }
    ~ReceptraWindowTest() override {
        window.reset();
        controller.reset();
        std::filesystem::remove_all(home);
    }
    std::string Cell(int row, int column) const {
        QTableWidgetItem* item = window->lvTransCode->item(row, column);
        return item ? item->text().toStdString() : "<none>";
    }

    std::filesystem::path home;
    int uploadPort = 0;
    std::vector<std::string> notices;
    TFakeCoder coder;
    TTransCodeJobs jobs{&coder};
    std::unique_ptr<TReceptraController> controller;
    std::unique_ptr<TReceptraWindow> window;
};

} // namespace

TEST_F(ReceptraWindowTest, JobListFollowsRowsChangedOnOtherThreads) {
    EXPECT_EQ(window->lvTransCode->columnCount(), 2);
    EXPECT_EQ(window->lvTransCode->horizontalHeaderItem(0)->text(), "视频地址");
    EXPECT_EQ(window->lvTransCode->horizontalHeaderItem(1)->text(), "转码进度");
    EXPECT_EQ(window->lvTransCode->columnWidth(0), 450);

    EXPECT_TRUE(window->tmrTransCode.isActive());
    EXPECT_EQ(window->tmrTransCode.interval(), 5000);

    // /ConvetMp4 runs on request threads, the poll on the timer's.
    std::thread request([&] {
        jobs.StartJob("/srv/a/Video1.mp4", "/srv/a/out.mp4", "J1", "D:\\a\\Video1.mp4");
        jobs.StartJob("/srv/b/Video1.mp4", "/srv/b/out.mp4", "J2", "D:\\b\\Video1.mp4");
        coder.progress = 40;
        jobs.tmrTransCodeTimer();
    });
    request.join();
    EXPECT_EQ(window->lvTransCode->rowCount(), 0); // only a queued call reaches the view
    ASSERT_TRUE(
        kastrel::testing::WaitForEvents([&] { return Cell(0, 1) == "40" && Cell(1, 1) == "40"; }, 5000));
    EXPECT_EQ(Cell(0, 0), "D:\\a\\Video1.mp4");
    std::thread query([&] {
        coder.progress = 100;
        EXPECT_EQ(jobs.ProgressQuery("J2", true), 100); // /QueryConvert sees it complete
    });
    query.join();
    ASSERT_TRUE(kastrel::testing::WaitForEvents([&] { return Cell(1, 1) == "100"; }, 5000));
    EXPECT_EQ(Cell(0, 1), "40"); // not polled since
    EXPECT_EQ(window->lvTransCode->rowCount(), 2);

    // A window that has gone is not refreshed by a change that follows.
    window.reset();
    jobs.StartJob("/srv/c/Video1.mp4", "/srv/c/out.mp4", "J3", "c");
    QCoreApplication::processEvents();
}

TEST_F(ReceptraWindowTest, TrayMenuAndCloseHides) {
    std::vector<std::string> captions;
    for (QAction* a : window->PopupMenu1->actions()) captions.push_back(a->text().toStdString());
    EXPECT_EQ(captions, (std::vector<std::string>{"Open Directory", "Setting Port", "Exit"}));
    EXPECT_EQ(window->windowTitle(), "Kastrel Receptra");
    // The progress column draws a bar.
    EXPECT_NE(dynamic_cast<TProgressCell*>(window->lvTransCode->itemDelegateForColumn(1)), nullptr);

    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // No tray yet (the panel starts after the program at login): the icon waits for one.
    EXPECT_EQ(window->TrayIcon1, nullptr);
    EXPECT_TRUE(window->tmrTrayWait.isActive());
    window->tmrTrayWaitTimer(); // still none
    EXPECT_EQ(window->TrayIcon1, nullptr);
    window->FTrayProbe = [] { return true; };
    window->tmrTrayWaitTimer(); // the panel is up
    ASSERT_NE(window->TrayIcon1, nullptr);
    EXPECT_EQ(window->TrayIcon1->contextMenu(), window->PopupMenu1);
    EXPECT_FALSE(window->tmrTrayWait.isActive());
    window->close();
    EXPECT_FALSE(window->isVisible());
    window->TrayIcon1DblClick();
    EXPECT_TRUE(window->isVisible());
    window->WMQueryEndSession();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->ExitRequested());
    window->mniExitClick();
    EXPECT_TRUE(window->ExitRequested());
}

// Until a tray exists there is no icon to bring a hidden window back: closing it minimises it.
// A quit (Exit, SIGTERM) then still ends the program, though a minimised window stays visible.
TEST_F(ReceptraWindowTest, WithoutATrayClosingMinimisesAndAQuitStillEnds) {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_EQ(window->TrayIcon1, nullptr);
    window->close();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
    EXPECT_FALSE(window->ExitRequested());
    EXPECT_EQ(kastrel::testing::QuitAsTheProgramsDo(), 0);
    EXPECT_TRUE(window->ExitRequested());
    EXPECT_FALSE(window->isVisible());
}

// A second start of the tray program brings the running one's hidden window forward.
TEST_F(ReceptraWindowTest, SecondStartBringsTheWindowForward) {
    const std::string path = (home / "machine" / "show.sock").string();
    EXPECT_FALSE(RequestShow(path, 200)); // nobody listens yet
    TShowRequestServer server;
    QObject::connect(&server, &TShowRequestServer::ShowRequested, window.get(),
                     &TReceptraWindow::TrayIcon1DblClick);
    ASSERT_TRUE(server.Listen(path));
    window->hide();
    ASSERT_FALSE(window->isVisible());
    EXPECT_TRUE(RequestShow(path));
    EXPECT_TRUE(kastrel::testing::WaitForEvents([&] { return window->isVisible(); }, 5000));
    // A socket left behind by a crashed instance does not keep the next one from listening.
    TShowRequestServer next;
    EXPECT_TRUE(next.Listen(path));
}

TEST_F(ReceptraWindowTest, PortDialogStopsTheEngineAndAlwaysStartsItAgain) {
    int newPort = kastrel::testing::FreeLoopbackPort();
    struct TCase {
        bool ok;
        std::string text;
        int port;       // listening afterwards on
        size_t notices; // messages so far
    } cases[] = {
        {false, "", uploadPort, 0},                  // cancel: the old port again
        {true, "", uploadPort, 1},                   // an empty field: reported, old port
        {true, std::to_string(newPort), newPort, 1}, // the new port
    };
    for (const TCase& c : cases) {
        bool stoppedMeanwhile = false;
        window->FAskPort = [&](std::string& port) {
            stoppedMeanwhile = !controller->Listening();
            EXPECT_EQ(port, std::to_string(controller->Config().UploadPort));
            port = c.text;
            return c.ok;
        };
        window->mniSettingPortClick();
        EXPECT_TRUE(stoppedMeanwhile);
        EXPECT_TRUE(controller->Listening());
        EXPECT_EQ(controller->Engine()->SocketMgr().BoundPort(), c.port) << c.text;
        EXPECT_EQ(notices.size(), c.notices);
    }
}

TEST(ReceptraPortForm, TakesOnlyDigits) {
    TSettingPortForm f(1010);
    EXPECT_EQ(f.edtUploadPort->text(), "1010");
    EXPECT_EQ(f.windowTitle(), "Setting");
    f.edtUploadPort->clear();
    QTest::keyClicks(f.edtUploadPort, "9a7x0");
    QTest::keyClick(f.edtUploadPort, Qt::Key_Backspace);
    EXPECT_EQ(f.edtUploadPort->text(), "97");
}
