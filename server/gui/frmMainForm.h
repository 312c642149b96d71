#pragma once
// Receptra's main window: the transcoding job list, the tray icon and its menu. Closing
// hides it while the tray icon is shown and minimises it while there is none; only "Exit"
// (or SIGTERM, or the end of the session) ends the program.
#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTimer>
#include <functional>
#include <memory>

#include "common/gui/frmTrayWindow.h"
#include "server/app/uReceptraController.h"
#include "server/transcode/uTransCodeJobs.h"

namespace kastrel::server {

class TReceptraWindow : public QMainWindow {
    Q_OBJECT
public:
    // The controller has run FormCreate. jobs: the transcoding jobs whose rows the list shows
    // (none: an empty list); they are watched until the window goes, which must be before
    // the controller's FormDestroy frees them.
    TReceptraWindow(TReceptraController& controller, TTransCodeJobs* jobs, bool trayAvailable,
                    QWidget* parent = nullptr);
    ~TReceptraWindow() override;

    void TrayIcon1DblClick();
    void OpenDirectory1Click();
    void mniSettingPortClick();
    void mniExitClick();
    void WMQueryEndSession();
    bool ExitRequested() const { return FClose->Exiting(); }
    // Copies the rows into the list; runs on the window's thread only.
    void RefreshJobs();

    // The port dialog and the messages; tests answer them.
    std::function<bool(std::string& port)> FAskPort;
    TUserNotice FNotice;

    QTableWidget* lvTransCode;
    QTimer tmrTransCode; // 5000 ms from the start: the controller polls the jobs
    QTimer tmrRetry;     // the ports it runs without, tried again until they open
    QSystemTrayIcon* TrayIcon1 = nullptr;
    // Started at login before the panel, the program waits for a system tray: asked every
    // TRAY_WAIT_MS, the icon appears once there is one. Tests replace the probe.
    static constexpr int TRAY_WAIT_MS = 2000;
    QTimer tmrTrayWait;
    std::function<bool()> FTrayProbe;
    void tmrTrayWaitTimer();
    QMenu* PopupMenu1;
    QAction *OpenDirectory1, *mniSettingPort, *mniExit;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateTrayIcon();
    TReceptraController& FController;
    TTransCodeJobs* FJobs;
    // Shared with the change notices in flight: false once the window is going. Read only on
    // the window's thread.
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
    kastrel::gui::TTrayWindowClose* FClose = nullptr; // a child of the window
};

constexpr const char* RECEPTRA_TITLE = "Kastrel Receptra";

} // namespace kastrel::server
