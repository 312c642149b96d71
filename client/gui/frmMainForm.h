#pragma once
// Dispatra's main window over the controller: the upload and download pages, the upload
// list's pop-up menu, the tray icon with its menu and balloons. Closing hides the window;
// only the exit entry (or the end of the session) ends the program.
#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableWidget>
#include <string>
#include <vector>

#include "client/shell/uDispatraShell.h"

namespace kastrel::client {

class TMainWindow;

// What the controller sees of the window; before the window exists (the saved tasks are
// read first) balloons go to the log.
class TWindowUi : public IShellUi {
public:
    void ShowBalloon(const std::string& text) override;
    void ShowUploadPage() override;
    void BringToFront() override;
    QPointer<TMainWindow> FWindow;
};

class TMainWindow : public QMainWindow {
    Q_OBJECT
public:
    // The shell has run FormCreate. trayAvailable: false logs "Create Ico Fail!" and the
    // program runs without its tray icon.
    TMainWindow(TDispatraShell& shell, bool trayAvailable, QWidget* parent = nullptr);
    ~TMainWindow() override;

    // Download rows (path, state, time), filled by the download flow once it exists.
    void ShowDownloadRows(const std::vector<std::vector<std::string>>& rows);

    void ShowBalloon(const std::string& text);
    void BringToFront();

    // Event handlers by the names of the program's elements; tests call them.
    void PopupMenu1Popup();
    void TrayIcon1DblClick();
    void mniShowClick();
    void actExitExecute();
    void actOpenLogExecute();
    void lvUploadInfoDblClick();
    void actDeleteInfoExecute();
    void WMQueryEndSession();
    bool ExitRequested() const { return FExitRequested; }

    QTabWidget* pgcMain;
    QTableWidget *lvUploadInfo, *lvDownLoad;
    QMenu* pmUploadInfo; // actUploadCourse, actUploadVideo, N4, actdeleteInfo
    QAction *actUploadCourse, *actUploadVideo, *N4, *actdeleteInfo;
    QSystemTrayIcon* TrayIcon1 = nullptr;
    QMenu* PopupMenu1; // the tray menu
    QAction *mniShow, *actSettingPort, *actOpenLog, *N1, *mniShowVer, *actExit;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void RowChanged(int row, int change);
    void FillRow(int row);
    int SelectedRow() const;

    TDispatraShell& FShell;
    bool FExitRequested = false;
};

} // namespace kastrel::client
