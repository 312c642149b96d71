/*
 * Shows the transcoding jobs in a two-column table and offers the tray menu, while two timers
 * drive the controller. Job changes may be reported from other threads, so they reach the table
 * through a queued call that copies the rows afresh. The tray icon is made at once or later by a
 * polling timer, and closing depends on whether it is there. Port dialog, notices and tray probe
 * are replaceable functions.
 */
#include "server/gui/frmMainForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QHeaderView>
#include <QMessageBox>
#include <QStyle>
#include <QUrl>

#include "common/gui/frmProgressCell.h"
#include "common/uInstallPaths.h"
#include "common/uLog.h"
#include "server/app/uPortSetting.h"
#include "server/gui/frmSettingPortForm.h"

namespace kastrel::server {

TReceptraWindow::TReceptraWindow(TReceptraController& controller, TTransCodeJobs* jobs, bool trayAvailable,
                                 QWidget* parent)
    : QMainWindow(parent), FController(controller), FJobs(jobs) {
    setWindowTitle(RECEPTRA_TITLE);
    // CustomizeWindowHint turns off the default title bar buttons; the flags after it bring back
    // the title, system menu and close button, leaving no minimise or maximise button.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFont(QFont("Tahoma"));
    resize(554, 297);

    lvTransCode = new QTableWidget(0, 2);
    lvTransCode->setHorizontalHeaderLabels({"视频地址", "转码进度"});
    lvTransCode->setColumnWidth(0, 450);
    lvTransCode->setColumnWidth(1, 90);
    lvTransCode->verticalHeader()->hide();
    lvTransCode->setShowGrid(true);
    lvTransCode->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvTransCode->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The progress column holds plain text in its items; this delegate takes over the drawing of
    // the cells.
    lvTransCode->setItemDelegateForColumn(1, new TProgressCell(lvTransCode));
    setCentralWidget(lvTransCode);

    // The menu must exist before CreateTrayIcon runs below, which attaches it to the icon.
    PopupMenu1 = new QMenu(this);
    OpenDirectory1 = PopupMenu1->addAction("Open Directory");
    mniSettingPort = PopupMenu1->addAction("Setting Port");
    mniExit = PopupMenu1->addAction("Exit");
    connect(OpenDirectory1, &QAction::triggered, this, &TReceptraWindow::OpenDirectory1Click);
    connect(mniSettingPort, &QAction::triggered, this, &TReceptraWindow::mniSettingPortClick);
    connect(mniExit, &QAction::triggered, this, &TReceptraWindow::mniExitClick);
    FClose = new kastrel::gui::TTrayWindowClose(*this);
    FTrayProbe = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    tmrTrayWait.setInterval(TRAY_WAIT_MS);
    connect(&tmrTrayWait, &QTimer::timeout, this, &TReceptraWindow::tmrTrayWaitTimer);
    if (trayAvailable) {
        CreateTrayIcon();
    } else {
        WriteLog("No system tray yet: the icon appears when one does");
        tmrTrayWait.start();
    }

    // port comes in as the current number in decimal text, since std::stoi throws on anything
    // else. It is changed only when the dialog is accepted; on Cancel the caller's value stays.
    FAskPort = [this](std::string& port) {
        TSettingPortForm f(std::stoi(port), this);
        if (f.exec() != QDialog::Accepted) return false;
        port = f.edtUploadPort->text().toStdString();
        return true;
    };
    FNotice = [this](const std::string& text) {
        QMessageBox::warning(this, RECEPTRA_TITLE, QString::fromStdString(text));
    };

    // Rows change on request threads and under the timer; the list hears of it only by a
    // call queued to the application object, which runs here and finds out whether the
    // window is still there (a notice may still be under way when the window goes).
    if (FJobs)
        FJobs->SetRowsChanged([this, alive = FAlive] {
            // Both the window pointer and the flag are captured, but the flag is looked at first:
            // it is shared and outlives the window, while this may dangle by then.
            QMetaObject::invokeMethod(
                qApp,
                [this, alive] {
                    if (*alive) RefreshJobs();
                },
                Qt::QueuedConnection);
        });
    // Fills the table with jobs that existed before the callback was set, for which no notice
    // would come.
    RefreshJobs();
    tmrTransCode.setInterval(TTransCodeJobs::TIMER_MS);
    connect(&tmrTransCode, &QTimer::timeout, this, [this] { FController.tmrTransCodeTimer(); });
    tmrTransCode.start();
    tmrRetry.setInterval(TReceptraController::RETRY_MS);
    connect(&tmrRetry, &QTimer::timeout, this, [this] { FController.tmrRetryTimer(); });
    tmrRetry.start();
    connect(qApp, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager&) { WMQueryEndSession(); });
}

// Called at most once, by the constructor or by the tray wait timer; the null test on TrayIcon1 in
// the latter keeps a second icon from being made.
void TReceptraWindow::CreateTrayIcon() {
    TrayIcon1 = new QSystemTrayIcon(style()->standardIcon(QStyle::SP_DriveHDIcon), this);
    TrayIcon1->setToolTip(QString::fromStdString(FController.Hint()));
    TrayIcon1->setContextMenu(PopupMenu1);
    connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::DoubleClick) TrayIcon1DblClick();
    });
    // Qt docks the icon again by itself when the tray comes back after a panel restart.
    TrayIcon1->show();
}

void TReceptraWindow::tmrTrayWaitTimer() {
    // Leaves the timer running while there is no tray, so the probe is repeated after
    // TRAY_WAIT_MS.
    if (TrayIcon1 || !FTrayProbe()) return;
    tmrTrayWait.stop();
    CreateTrayIcon();
    WriteLog("System tray found: icon shown");
}

TReceptraWindow::~TReceptraWindow() {
    *FAlive = false;
    // Ends new notices. Those already queued find the flag false, which is why it is cleared
    // first.
    if (FJobs) FJobs->SetRowsChanged(nullptr);
}

// Works on its own copy of the rows, so the table is filled from one state even if jobs change
// meanwhile.
void TReceptraWindow::RefreshJobs() {
    std::vector<TTransCodeRow> rows = FJobs ? FJobs->Rows() : std::vector<TTransCodeRow>{};
    // Shrinking deletes the surplus items; growing leaves the new cells without any, so item()
    // below returns null for them and one is created. Existing items just get new text.
    lvTransCode->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const std::string cells[] = {rows[r].caption, rows[r].progress};
        for (int c = 0; c < 2; ++c) {
            QTableWidgetItem* item = lvTransCode->item(r, c);
            if (!item) lvTransCode->setItem(r, c, item = new QTableWidgetItem);
            item->setText(QString::fromStdString(cells[c]));
        }
    }
}

// showNormal brings the window back from hidden as well as from minimised; raise and
// activateWindow then put it in front.
void TReceptraWindow::TrayIcon1DblClick() {
    showNormal();
    raise();
    activateWindow();
}

void TReceptraWindow::OpenDirectory1Click() {
    QString folder = QString::fromStdString(GetExeDir());
    if (QDir(folder).exists()) QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void TReceptraWindow::mniSettingPortClick() {
    RunPortSetting(FController, FAskPort, FNotice);
}

// The exit is noted before close(), so that closeEvent already finds it in FClose. The explicit
// quit is needed because the program doesn't end when its last window closes.
void TReceptraWindow::mniExitClick() {
    FClose->ExitRequested();
    close();
    QCoreApplication::quit();
}

void TReceptraWindow::WMQueryEndSession() {
    close();
}

void TReceptraWindow::closeEvent(QCloseEvent* event) {
    // An icon object can outlive the tray it was shown in, so the probe is asked again at each
    // close; hiding the window without a tray would leave no way to reach it.
    FClose->Close(event, TrayIcon1 && FTrayProbe());
}

} // namespace kastrel::server
