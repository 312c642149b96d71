// The native forms and main window, driven by the messages a user's keys and clicks send.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "client/shell/uSavePathRule.h"
#include "client/texts/uLanguage.h"
#include "client/win/frmAddVideoForm.h"
#include "client/win/frmDownLoadForm.h"
#include "client/win/frmMainForm.h"
#include "client/win/frmTimingForm.h"
#include "client/win/frmUpdateInfoForm.h"
#include "client/win/frmWinIds.h"
#include "client/win/frmWinKit.h"

using namespace kastrel::client;

namespace {

// The language table is filled once, before the first form of the suite is built, so the texts
// compared below come from the same set as those the forms show.
class WinForms : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FillLanguageTable(TLanguageSet::Other); }
};

// Sends one WM_CHAR per byte, so the keys must be ASCII. The characters pass through the edit's
// own window procedure, where a key filter can act; setting the text would go round it.
void Type(HWND edit, const std::string& keys) {
    for (char c : keys) SendMessageW(edit, WM_CHAR, static_cast<WPARAM>(c), 0);
}

// Sends the notification a clicked button gives its parent. SendMessage returns after the form has
// handled it, so the result can be checked on the next line. The button itself is not involved, so
// this gets through even when it is disabled.
void Press(TWinForm& form, int id) {
    SendMessageW(form.Handle(), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(form.Control(id)));
}

TEST_F(WinForms, PortFieldTakesDigitsAndBackspaceOnly) {
    TUpdateInfoForm f("10.0.0.5", "80");
    f.Open(nullptr);
    HWND port = f.Control(IDC_SERVER_PORT);
    // Puts the caret behind "80". Of the keys "9a-x1" the 9 and the 1 are taken, which gives
    // "8091", and the backspace then removes the 1.
    SendMessageW(port, EM_SETSEL, 2, 2);
    Type(port, "9a-x1");
    EXPECT_EQ(f.ControlText(IDC_SERVER_PORT), "8091");
    Type(port, "\b");
    EXPECT_EQ(f.ControlText(IDC_SERVER_PORT), "809");
}

TEST_F(WinForms, UpdateInfoRefusesAnEmptyFieldAndStaysOpen) {
    TUpdateInfoForm f("10.0.0.5", "80");
    std::string shown;
    // Takes the place of the message box, which would wait for a user and stop the test.
    f.FShowMessage = [&](HWND, const std::string& text) { shown = text; };
    f.Open(nullptr);
    SetWindowTextW(f.Control(IDC_SERVER_IP), L"");
    Press(f, IDOK);
    EXPECT_EQ(shown, LangText(54));
    EXPECT_FALSE(f.Confirmed());
    EXPECT_TRUE(IsWindowVisible(f.Handle()));
    // The same form is filled in and confirmed again, which shows that the refusal left it usable.
    SetWindowTextW(f.Control(IDC_SERVER_IP), L"10.0.0.9");
    Press(f, IDOK);
    EXPECT_TRUE(f.Confirmed());
    EXPECT_EQ(f.IP(), "10.0.0.9");
    EXPECT_EQ(f.Port(), "80");
}

TEST_F(WinForms, AddVideoGivesThePickersDateAndTheTypedFields) {
    // The values are given by position. Just the teacher is changed below; the other fields have
    // to come back as they went in, the date by way of the picker.
    TAddVideoForm f({"1.2.3.4", "80", "Math", "Li", "Room2", "2025-03-07", "T", "D:\\v.mp4"});
    f.Open(nullptr);
    SetWindowTextUtf8(f.Control(IDC_TEACHER), "王老师");
    Press(f, IDOK);
    ASSERT_TRUE(f.Confirmed());
    const TVideoDialogValues& v = f.Values();
    EXPECT_EQ(v.RecordDate, "2025-03-07");
    EXPECT_EQ(v.MainTeacher, "王老师");
    EXPECT_EQ(v.WebIP, "1.2.3.4");
    EXPECT_EQ(v.RoomName, "Room2");
    EXPECT_EQ(v.CoursePath, "D:\\v.mp4");
}

TEST_F(WinForms, TimingPickersFollowTheBoxAndKeepWholeSeconds) {
    // Times are seconds since midnight: 22 * 3600 + 5 is 79205, or 22:00:05, and the stop time is
    // 23400, or 06:30:00. The odd 5 seconds would be lost if the pickers kept whole minutes.
    TTimingForm f(false, 22 * 3600 + 5, 6 * 3600 + 30 * 60);
    f.Open(nullptr);
    EXPECT_FALSE(IsWindowEnabled(f.Control(IDC_START_TIME)));
    // BM_CLICK changes the box and also notifies the form, as a mouse click does. BM_SETCHECK
    // would change the box without the notification that enables the pickers.
    SendMessageW(f.Control(IDC_ACTIVE), BM_CLICK, 0, 0);
    EXPECT_TRUE(IsWindowEnabled(f.Control(IDC_START_TIME)));
    EXPECT_TRUE(IsWindowEnabled(f.Control(IDC_STOP_TIME)));
    Press(f, IDOK);
    ASSERT_TRUE(f.Confirmed());
    EXPECT_TRUE(f.Active());
    EXPECT_EQ(f.StartTime(), 22 * 3600 + 5);
    EXPECT_EQ(f.StopTime(), 6 * 3600 + 30 * 60);
    // The window still exists after OK, so the box can be clicked once more to test the way back.
    SendMessageW(f.Control(IDC_ACTIVE), BM_CLICK, 0, 0);
    EXPECT_FALSE(IsWindowEnabled(f.Control(IDC_STOP_TIME)));
}

// Two checks at two moments: the existence of the folder switches the OK button as the text
// changes, while the free room is asked for when OK is pressed. A full disk therefore leaves the
// button enabled but gives a message and no confirmation.
TEST_F(WinForms, SavePathConfirmsOnlyAnExistingFolderWithRoom) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kastrel-win-save-path";
    std::filesystem::create_directories(dir);
    bool room = false;
    // Captures room by reference, so the change to true further down alters the answer for the
    // form that is already open.
    TDownLoadForm f("", [&](const std::string&) { return room; });
    std::string shown;
    f.FShowMessage = [&](HWND, const std::string& text) { shown = text; };
    f.Open(nullptr);
    EXPECT_FALSE(IsWindowEnabled(f.Control(IDOK)));
    // Setting the text of the edit makes it notify the form, which then tests the path again
    // without any key being sent.
    SetWindowTextW(f.Control(IDC_SAVE_PATH), (dir / "missing").wstring().c_str());
    EXPECT_FALSE(IsWindowEnabled(f.Control(IDOK)));
    SetWindowTextW(f.Control(IDC_SAVE_PATH), dir.wstring().c_str());
    EXPECT_TRUE(IsWindowEnabled(f.Control(IDOK)));
    Press(f, IDOK);
    EXPECT_FALSE(f.Confirmed());
    EXPECT_EQ(shown, SAVE_PATH_FULL_TEXT);
    room = true;
    Press(f, IDOK);
    EXPECT_TRUE(f.Confirmed());
    EXPECT_EQ(f.SavePath(), U(dir.wstring()));
    std::filesystem::remove_all(dir);
}

// Supplies the main window with rows and texts, and counts the commands that reach it. The window
// reads its rows through this interface, so a test changes the vectors first and reports the
// change afterwards.
class TStubHost : public IMainFormHost {
public:
    TStubHost() {
        FTexts.Caption = "Kastrel Dispatra";
        FTexts.UploadPage = "Upload";
        FTexts.DownloadPage = "Down";
        FTexts.UploadColumns = {"a", "b", "c", "d", "e"};
        FTexts.DownloadColumns = {"a", "b", "c"};
        FTexts.MenuPortSetting = "Setting Port";
    }
    const TShellTexts& Texts() const override { return FTexts; }
    int UploadCount() const override { return static_cast<int>(Uploads.size()); }
    // at() throws for a row outside the vector, so a wrong index from the window does not go
    // unnoticed.
    const TUploadRow& UploadRow(int row) const override { return Uploads.at(static_cast<size_t>(row)); }
    int DownLoadCount() const override { return static_cast<int>(DownLoads.size()); }
    const TDownLoadRow& DownLoadRow(int row) const override { return DownLoads.at(static_cast<size_t>(row)); }
    bool Sending() const override { return SendRunning; }
    std::string ProgramDir() const override { return "."; }
    void UploadCourse() override { ++Courses; }
    void UploadVideo() override {}
    void BatchUpload() override {}
    void DeleteTask(int row) override { Deleted = row; }
    void EditTask(int) override {}
    void SettingPort() override { ++Ports; }
    void TimedUpload() override {}
    void ShowVersion() override {}
    void FormShow() override { ++Shows; }
    void Exit() override { ++Exits; }
    void EndSession() override { ++SessionEnds; }

    std::vector<TUploadRow> Uploads;
    std::vector<TDownLoadRow> DownLoads;
    bool SendRunning = false;
    // Deleted starts at -1 because 0 is a valid row.
    int Courses = 0, Ports = 0, Shows = 0, Exits = 0, SessionEnds = 0, Deleted = -1;

private:
    TShellTexts FTexts;
};

// Reads up to 255 characters of a cell; longer text is cut. The result is UTF-8, like the literals
// it is compared with.
std::string CellText(HWND list, int row, int column) {
    wchar_t buffer[256] = L"";
    ListView_GetItemText(list, row, column, buffer, 256);
    return U(buffer);
}

TEST_F(WinForms, MainFormShowsTheRowsItIsAskedFor) {
    TStubHost host;
    TMainWindow w(host);
    TUploadRow r;
    r.Caption = "D:\\课件\\1";
    r.Target = "10.0.0.5:80";
    r.State = "Upload 45%";
    host.Uploads.push_back(r);
    w.UploadRowChanged(0, TRowChange::Added);
    EXPECT_EQ(ListView_GetItemCount(w.lvUploadInfo), 1);
    EXPECT_EQ(CellText(w.lvUploadInfo, 0, 0), "D:\\课件\\1");
    EXPECT_EQ(CellText(w.lvUploadInfo, 0, 2), "Upload 45%");
    // The stored row is changed before the call, which passes an index and a kind of change but no
    // content.
    host.Uploads[0].State = "Fail";
    w.UploadRowChanged(0, TRowChange::Changed);
    EXPECT_EQ(CellText(w.lvUploadInfo, 0, 2), "Fail");
    host.Uploads.clear();
    w.UploadRowChanged(0, TRowChange::Removed);
    EXPECT_EQ(ListView_GetItemCount(w.lvUploadInfo), 0);
    TDownLoadRow d;
    d.Caption = "D:\\Courses";
    d.State = "Wait For";
    // Two equal rows; reading the second one shows that more than the first was filled. The state
    // is column 1 here, but column 2 in the upload list.
    host.DownLoads = {d, d};
    w.DownLoadRowsChanged();
    EXPECT_EQ(ListView_GetItemCount(w.lvDownLoad), 2);
    EXPECT_EQ(CellText(w.lvDownLoad, 1, 1), "Wait For");
}

TEST_F(WinForms, MainFormClosesToTheTrayAndEndsOnlyByExitOrSessionEnd) {
    TStubHost host;
    TMainWindow w(host);
    w.BringToFront();
    EXPECT_GE(host.Shows, 1);
    SendMessageW(w.Handle(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(w.Handle()));
    EXPECT_FALSE(IsWindowVisible(w.Handle()));
    EXPECT_EQ(host.Exits, 0);

    // Shown again first, since the close above has already hidden the window and the next
    // visibility check would otherwise prove nothing.
    w.BringToFront();
    // The log-off is never blocked; the tasks are saved when it goes ahead.
    EXPECT_EQ(SendMessageW(w.Handle(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    EXPECT_FALSE(IsWindowVisible(w.Handle()));
    EXPECT_EQ(host.SessionEnds, 0);
    // FALSE means that the session goes on after all, so nothing may be saved yet.
    SendMessageW(w.Handle(), WM_ENDSESSION, FALSE, 0); // cancelled by another program
    EXPECT_EQ(host.SessionEnds, 0);
    SendMessageW(w.Handle(), WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_EQ(host.SessionEnds, 1);

    SendMessageW(w.Handle(), WM_COMMAND, IDM_EXIT, 0);
    EXPECT_EQ(host.Exits, 1);
}

TEST_F(WinForms, PortEntryIsRefusedWhileASendRuns) {
    TStubHost host;
    TMainWindow w(host);
    host.SendRunning = true;
    // Windows sends this message just before a menu opens, and the window sets the state of the
    // entry then. The test sends it by hand because no menu is really opened.
    SendMessageW(w.Handle(), WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(w.TrayMenu()), 0);
    EXPECT_TRUE(GetMenuState(w.TrayMenu(), IDM_SETTING_PORT, MF_BYCOMMAND) & MF_GRAYED);
    // The command is sent although the entry is grey. Greying stops a user's click but not the
    // message, and a send may start while the menu is open, so the handler has to ask Sending() as
    // well.
    SendMessageW(w.Handle(), WM_COMMAND, IDM_SETTING_PORT, 0);
    EXPECT_EQ(host.Ports, 0);
    host.SendRunning = false; // the entry comes back once the send has ended
    SendMessageW(w.Handle(), WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(w.TrayMenu()), 0);
    EXPECT_FALSE(GetMenuState(w.TrayMenu(), IDM_SETTING_PORT, MF_BYCOMMAND) & MF_GRAYED);
    SendMessageW(w.Handle(), WM_COMMAND, IDM_SETTING_PORT, 0);
    EXPECT_EQ(host.Ports, 1);
}

TEST_F(WinForms, DeleteTakesTheSelectedRow) {
    TStubHost host;
    TMainWindow w(host);
    host.Uploads.resize(3);
    // One notice for row 0 is enough to make row 2 selectable below: the list follows the host's
    // count of three, not the number of notices.
    w.UploadRowChanged(0, TRowChange::Added);
    SendMessageW(w.Handle(), WM_COMMAND, IDM_DELETE_INFO, 0);
    EXPECT_EQ(host.Deleted, -1); // none selected
    ListView_SetItemState(w.lvUploadInfo, 2, LVIS_SELECTED, LVIS_SELECTED);
    SendMessageW(w.Handle(), WM_COMMAND, IDM_DELETE_INFO, 0);
    EXPECT_EQ(host.Deleted, 2);
}

TEST_F(WinForms, BalloonsWaitForTheIconWhichComesBackWithExplorer) {
    TStubHost host;
    TMainWindow w(host);
    w.ShowBalloon("before the icon");
    // ASSERT, because the next line dereferences the tray object. The balloon requested earlier
    // was held back and appears once the icon exists.
    ASSERT_TRUE(w.CreateTrayIcon()) << "no notification area";
    TTrayIcon& tray = *w.Tray();
    EXPECT_EQ(tray.LastBalloon(), "before the icon");
    EXPECT_TRUE(tray.BalloonShown());
    // The program's own time-out takes it away.
    SendMessageW(w.Handle(), WM_TIMER, TTrayIcon::BALLOON_TIMER, 0);
    EXPECT_FALSE(tray.BalloonShown());
    // Explorer restarted: its new notification area gets the icon again.
    NOTIFYICONDATAW gone{};
    // The window handle and the id together name the icon. Deleting it this way bypasses the tray
    // object, which imitates an Explorer that has lost its icons.
    gone.cbSize = sizeof gone;
    gone.hWnd = w.Handle();
    gone.uID = 1;
    Shell_NotifyIconW(NIM_DELETE, &gone);
    // Explorer broadcasts this registered message when it creates its taskbar. Registering the
    // same name gives the same number everywhere, so the window recognises the one sent here.
    SendMessageW(w.Handle(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(tray.Added());
    w.ShowBalloon("after the restart");
    EXPECT_EQ(tray.LastBalloon(), "after the restart");
}

} // namespace
