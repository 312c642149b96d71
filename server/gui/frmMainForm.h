#pragma once
// Receptra's main window: the transcoding job list, the tray icon and its menu. Closing
// hides it; only "Exit" (or the end of the session) ends the program.
#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <functional>

#include "server/uJobRows.h"
#include "server/uReceptraController.h"

namespace kastrel::server {

class TReceptraWindow : public QMainWindow {
    Q_OBJECT
public:
    // The controller has run FormCreate. The job rows are watched until the window goes.
    TReceptraWindow(TReceptraController& controller, IJobRows& jobs, bool trayAvailable,
                    QWidget* parent = nullptr);
    ~TReceptraWindow() override;

    void TrayIcon1DblClick();
    void OpenDirectory1Click();
    void mniSettingPortClick();
    void mniExitClick();
    void WMQueryEndSession();
    bool ExitRequested() const { return FExitRequested; }
    // Copies the rows into the list; runs on the window's thread only.
    void RefreshJobs();

    // The port dialog and the messages; tests answer them.
    std::function<bool(std::string& port)> FAskPort;
    TUserNotice FNotice;

    QTableWidget* lvTransCode;
    QSystemTrayIcon* TrayIcon1 = nullptr;
    QMenu* PopupMenu1;
    QAction *OpenDirectory1, *mniSettingPort, *mniExit;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    TReceptraController& FController;
    IJobRows& FJobs;
    bool FExitRequested = false;
};

constexpr const char* RECEPTRA_TITLE = "Kastrel Receptra";

} // namespace kastrel::server
