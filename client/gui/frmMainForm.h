#pragma once
// Dispatra's main window over the controller: the upload and download pages, the upload
// list's pop-up menu, the tray icon with its menu and balloons. Closing hides the window
// while the tray icon is shown and minimises it while there is none; only the exit entry (or
// SIGTERM, or the end of the session) ends the program.
#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "client/gui/frmRowModel.h"
#include "client/shell/uDispatraShell.h"
#include "common/gui/frmTrayWindow.h"

namespace kastrel::client {

class TMainWindow;

// What the controller sees of the window. Before the window exists (the saved tasks are read
// and the ports opened first) balloons go to the log and are kept, to be shown once it does.
class TWindowUi : public IShellUi {
public:
    void ShowBalloon(const std::string& text) override;
    void ShowUploadPage() override;
    void ShowDownLoadPage() override;
    void BringToFront() override;
    // The window is there: the balloons kept so far go to it.
    void Attach(TMainWindow* window);
    QPointer<TMainWindow> FWindow;

private:
    std::vector<std::string> FPending;
};

class TMainWindow : public QMainWindow {
    Q_OBJECT
public:
    // The shell has run FormCreate. trayAvailable: false logs "Create Ico Fail!" and the
    // program runs without its tray icon.
    TMainWindow(TDispatraShell& shell, bool trayAvailable, QWidget* parent = nullptr);
    ~TMainWindow() override;

    // At the tray icon; without one (yet) the text is logged (unless logged already) and kept
    // until the icon exists.
    void ShowBalloon(const std::string& text, bool logged = false);
    // Shows the balloons kept while there was no tray icon; run once the icon exists.
    void FlushBalloons();
    const std::string& LastBalloon() const { return FLastBalloon; } // the last one shown at the icon
    void BringToFront();

    // Event handlers by the names of the program's elements; tests call them.
    void PopupMenu1Popup();
    void TrayIcon1DblClick();
    void mniShowClick();
    void actExitExecute();
    void actOpenLogExecute();
    void lvUploadInfoDblClick();
    void lvDownLoadSelectItem(); // the selected row's message as the list's hint
    void actDeleteInfoExecute();
    void WMQueryEndSession();
    bool ExitRequested() const { return FClose->Exiting(); }

    QTabWidget* pgcMain;
    // Rows from FUploadRows and FDownLoadRows, fetched as they are shown.
    QTableView *lvUploadInfo, *lvDownLoad;
    QMenu* pmUploadInfo; // actUploadCourse, actUploadVideo, N4, actdeleteInfo
    QAction *actUploadCourse, *actUploadVideo, *N4, *actdeleteInfo;
    QSystemTrayIcon* TrayIcon1 = nullptr;
    // Started at login before the panel, the program waits for a system tray: asked every
    // TRAY_WAIT_MS, the icon appears once there is one. Tests replace the probe.
    static constexpr int TRAY_WAIT_MS = 2000;
    QTimer tmrTrayWait;
    std::function<bool()> FTrayProbe;
    void tmrTrayWaitTimer();
    QMenu* PopupMenu1; // the tray menu
    QAction *mniShow, *actSettingPort, *actOpenLog, *N1, *mniShowVer, *actExit;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void CreateTrayIcon();
    int SelectedRow() const;

    TDispatraShell& FShell;
    TRowModel *FUploadRows, *FDownLoadRows;
    int FFormRowsListener = 0, FDownLoadRowsListener = 0; // the listeners to the shell's row notifications
    kastrel::gui::TTrayWindowClose* FClose = nullptr;     // a child of the window
    std::vector<std::string> FPendingBalloons;
    std::string FLastBalloon;
};

} // namespace kastrel::client
