/*
 * Builds the main window and connects it to the shell: menu entries and double clicks go out to
 * the shell's objects, and row notifications come back into two row models read by the list views.
 * The row texts stay in the task list and the download controller, reached through lambdas that
 * hold references, so the shell has to outlive the window. Balloons can wait at two stages, first
 * in TWindowUi until a window is attached, then in the window until the tray icon exists. A timer
 * looks for a system tray while there is none, and FClose handles each close event.
 */
#include "client/gui/frmMainForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QHeaderView>
#include <QStyle>
#include <QUrl>

#include "client/gui/frmFormKit.h"
#include "common/gui/frmProgressCell.h"
#include "common/uLog.h"

namespace kastrel::client {

namespace {

// The look both lists share: whole rows selected one at a time, no editing.
void StyleList(QTableView* list) {
    list->verticalHeader()->hide();
    list->setShowGrid(true);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->horizontalHeader()->setStretchLastSection(true);
}

// The list has no parent here; addTab hands it to the tab widget later. The model is not owned by
// the view either, it belongs to the window.
QTableView* MakeList(TRowModel* rows) {
    auto* list = new QTableView;
    // setModel creates the selection model that the constructor connects to. Another setModel
    // later would replace it, and those connections would no longer fire for the list.
    list->setModel(rows);
    StyleList(list);
    // Rows of one height need no measuring of thousands of rows.
    list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    return list;
}

QStringList Captions(const std::vector<std::string>& columns) {
    QStringList labels;
    for (const auto& c : columns) labels << Q(c);
    return labels;
}

QAction* MakeAction(QObject* owner, const std::string& caption) {
    return new QAction(Q(caption), owner);
}

} // namespace

void TWindowUi::ShowBalloon(const std::string& text) {
    if (FWindow) {
        FWindow->ShowBalloon(text);
        return;
    }
    // Logged at once, so Attach passes logged = true and the text is not written a second time.
    WriteLog(text);
    FPending.push_back(text);
}

void TWindowUi::Attach(TMainWindow* window) {
    // Null detaches: the kept texts stay for a later window. FWindow also turns null by itself
    // when the window is destroyed, after which balloons are kept again.
    FWindow = window;
    if (!window) return;
    for (const auto& text : FPending) window->ShowBalloon(text, true);
    FPending.clear();
}

void TWindowUi::ShowUploadPage() {
    // Page numbers follow the order of the addTab calls in the window's constructor: 0 is upload,
    // 1 is download.
    if (FWindow) FWindow->pgcMain->setCurrentIndex(0);
}

void TWindowUi::ShowDownLoadPage() {
    if (FWindow) FWindow->pgcMain->setCurrentIndex(1);
}

void TWindowUi::BringToFront() {
    if (FWindow) FWindow->BringToFront();
}

TMainWindow::TMainWindow(TDispatraShell& shell, bool trayAvailable, QWidget* parent)
    : QMainWindow(parent), FShell(shell) {
    const TShellTexts& t = shell.Texts();
    setWindowTitle(Q(t.Caption));
    // Only the close button in the title bar.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    resize(602, 290);

    pgcMain = new QTabWidget;
    const TTaskList& taskList = shell.Form().TaskList();
    // The model calls the count once while it is built, so tasks that are already in the list
    // appear without a RowAdded for each.
    FUploadRows =
        new TRowModel([&taskList] { return taskList.Count(); },
                      [&taskList](int row, int column) {
                          const TUploadRow& r = taskList.Row(row);
                          // The order must match UploadColumns. The model bounds the column by the
                          // number of captions, so there may be no more than five of them.
                          const std::string* cells[] = {&r.Caption, &r.Target, &r.State, &r.Time, &r.Error};
                          return *cells[column];
                      },
                      Captions(t.UploadColumns), this);
    lvUploadInfo = MakeList(FUploadRows);
    const TDownLoadController& downloads = shell.DownLoad();
    FDownLoadRows = new TRowModel([&downloads] { return static_cast<int>(downloads.Rows().size()); },
                                  [&downloads](int row, int column) {
                                      const TDownLoadRow& r = downloads.Rows()[static_cast<size_t>(row)];
                                      // As above, in the order of DownloadColumns and with room
                                      // for three captions.
                                      const std::string* cells[] = {&r.Caption, &r.State, &r.Time};
                                      return *cells[column];
                                  },
                                  Captions(t.DownloadColumns), this);
    lvDownLoad = MakeList(FDownLoadRows);
    lvUploadInfo->setColumnWidth(0, 180);
    lvUploadInfo->setItemDelegateForColumn(2, new TProgressCell(lvUploadInfo)); // the state: "Uploading 45%"
    lvDownLoad->setColumnWidth(0, 380);
    lvDownLoad->setColumnWidth(1, 100);
    lvDownLoad->setColumnWidth(2, 100);
    connect(lvDownLoad->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TMainWindow::lvDownLoadSelectItem);
    pgcMain->addTab(lvUploadInfo, Q(t.UploadPage));
    pgcMain->addTab(lvDownLoad, Q(t.DownloadPage));
    setCentralWidget(pgcMain);

    pmUploadInfo = new QMenu(this);
    actUploadCourse = MakeAction(this, t.MenuUploadCourse);
    actUploadVideo = MakeAction(this, t.MenuUploadVideo);
    N4 = MakeAction(this, t.MenuBatchUpload);
    actdeleteInfo = MakeAction(this, t.MenuDelete);
    pmUploadInfo->addActions({actUploadCourse, actUploadVideo, N4, actdeleteInfo});
    lvUploadInfo->setContextMenuPolicy(Qt::CustomContextMenu);
    // The position arrives in viewport coordinates, which start below the header, so it is the
    // viewport that maps it to the screen.
    connect(lvUploadInfo, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { pmUploadInfo->popup(lvUploadInfo->viewport()->mapToGlobal(at)); });
    connect(actUploadCourse, &QAction::triggered, this, [this] { FShell.Manual().actUploadCourseExecute(); });
    connect(actUploadVideo, &QAction::triggered, this, [this] { FShell.Manual().actUploadVideoExecute(); });
    connect(N4, &QAction::triggered, this, [this] { FShell.Manual().N4Click(); });
    connect(actdeleteInfo, &QAction::triggered, this, &TMainWindow::actDeleteInfoExecute);
    connect(lvUploadInfo, &QTableView::doubleClicked, this, [this] { lvUploadInfoDblClick(); });
    // The selected row's last message is the list's hint.
    connect(lvUploadInfo->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // During a removal the view's selection may still name the row that went.
        int row = SelectedRow();
        const TTaskList& tasks = FShell.Form().TaskList();
        lvUploadInfo->setToolTip(row < 0 || row >= tasks.Count() ? QString() : Q(tasks.Row(row).Message));
    });

    PopupMenu1 = new QMenu(this);
    mniShow = MakeAction(this, t.MenuShowWindow);
    actSettingPort = MakeAction(this, t.MenuPortSetting);
    actOpenLog = MakeAction(this, t.MenuOpenLog);
    N1 = MakeAction(this, t.MenuTimedUpload);
    mniShowVer = MakeAction(this, t.MenuShowVersion);
    actExit = MakeAction(this, t.MenuExit);
    PopupMenu1->addActions({mniShow, actSettingPort, actOpenLog});
    PopupMenu1->addSeparator();
    PopupMenu1->addAction(N1);
    PopupMenu1->addSeparator();
    PopupMenu1->addActions({mniShowVer, actExit});
    // Refreshes the port entry each time the menu opens, so nothing has to follow the start and
    // end of a send.
    connect(PopupMenu1, &QMenu::aboutToShow, this, &TMainWindow::PopupMenu1Popup);
    connect(mniShow, &QAction::triggered, this, &TMainWindow::mniShowClick);
    connect(actSettingPort, &QAction::triggered, this, [this] { FShell.actSettingPortExecute(); });
    connect(actOpenLog, &QAction::triggered, this, &TMainWindow::actOpenLogExecute);
    connect(N1, &QAction::triggered, this, [this] { FShell.N1Click(); });
    connect(mniShowVer, &QAction::triggered, this, [this] { FShell.mniShowVerClick(); });
    connect(actExit, &QAction::triggered, this, &TMainWindow::actExitExecute);

    FClose = new kastrel::gui::TTrayWindowClose(*this);
    FTrayProbe = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    tmrTrayWait.setInterval(TRAY_WAIT_MS);
    connect(&tmrTrayWait, &QTimer::timeout, this, &TMainWindow::tmrTrayWaitTimer);
    // CreateTrayIcon uses PopupMenu1, so this comes after the menu is built. The probe is set
    // before the timer that calls it starts.
    if (trayAvailable) {
        CreateTrayIcon();
    } else {
        WriteLog("Create Ico Fail!");
        tmrTrayWait.start();
    }

    // The rows are the controllers' lists; the views follow their changes.
    FFormRowsListener = shell.Form().RowChanged.Connect([this](int row, int change) {
        switch (static_cast<TRowChange>(change)) {
        case TRowChange::Added:
            FUploadRows->RowAdded(row);
            break;
        case TRowChange::Removed:
            FUploadRows->RowRemoved(row);
            break;
        case TRowChange::Changed:
        case TRowChange::Progress:
            FUploadRows->RowUpdated(row);
            break;
        }
    });
    FDownLoadRowsListener = shell.DownLoad().RowChanged.Connect([this](int row, int change) {
        if (static_cast<TDownRowChange>(change) == TDownRowChange::Added)
            FDownLoadRows->RowAdded(row);
        else
            FDownLoadRows->RowUpdated(row);
    });
    // The session's end asks the window to close (it hides) and never blocks the log-off.
    connect(qApp, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager&) { WMQueryEndSession(); });
}

// Both listeners capture this; left connected, the next row change would call into a destroyed
// window.
TMainWindow::~TMainWindow() {
    // The shell outlives its window.
    FShell.Form().RowChanged.Disconnect(FFormRowsListener);
    FShell.DownLoad().RowChanged.Disconnect(FDownLoadRowsListener);
}

int TMainWindow::SelectedRow() const {
    // Whole-row single selection gives at most one entry here, and -1 stands for none.
    const QModelIndexList rows = lvUploadInfo->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void TMainWindow::ShowBalloon(const std::string& text, bool logged) {
    if (TrayIcon1) {
        // 1500 is the display time in milliseconds, which the desktop may treat as a hint only.
        TrayIcon1->showMessage(windowTitle(), Q(text), QSystemTrayIcon::Information, 1500);
        FLastBalloon = text;
        return;
    }
    if (!logged) WriteLog(text);
    FPendingBalloons.push_back(text);
}

void TMainWindow::FlushBalloons() {
    if (!TrayIcon1) return;
    std::vector<std::string> pending;
    // ShowBalloon appends to FPendingBalloons when it cannot show a text, so the loop runs over a
    // local vector and the member starts out empty.
    pending.swap(FPendingBalloons);
    for (const auto& text : pending) ShowBalloon(text, true);
}

void TMainWindow::lvDownLoadSelectItem() {
    const QModelIndexList selected = lvDownLoad->selectionModel()->selectedRows();
    const int row = selected.isEmpty() ? -1 : selected.first().row();
    const auto& rows = FShell.DownLoad().Rows();
    // The row is checked against the list as well as for -1, because a selection may name a row
    // the controller no longer has. In both cases the hint is cleared.
    lvDownLoad->setToolTip(row < 0 || row >= static_cast<int>(rows.size())
                               ? QString()
                               : Q(rows[static_cast<size_t>(row)].Message));
}

void TMainWindow::BringToFront() {
    // showNormal brings back a hidden window as well as a minimised one; raise and activateWindow
    // then put it on top and give it the focus.
    showNormal();
    raise();
    activateWindow();
}

void TMainWindow::PopupMenu1Popup() {
    // The port may not change under a running send. Unlike the menu it stands for, the entry
    // comes back once the send has ended.
    actSettingPort->setEnabled(!FShell.Form().Sending());
}

void TMainWindow::TrayIcon1DblClick() {
    BringToFront();
}

void TMainWindow::mniShowClick() {
    BringToFront();
}

void TMainWindow::actExitExecute() {
    // Has to come before close(), which runs closeEvent and so FClose->Close: by then the exit
    // must be known, or the window would be hidden as on an ordinary close.
    FClose->ExitRequested();
    close();
    QCoreApplication::quit();
}

void TMainWindow::actOpenLogExecute() {
    QString folder = Q(FShell.Form().ProgramDir()) + "/Log";
    // Without a log folder the entry does nothing.
    if (QDir(folder).exists()) QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void TMainWindow::lvUploadInfoDblClick() {
    FShell.Manual().lvUploadInfoDblClick(SelectedRow());
}

void TMainWindow::actDeleteInfoExecute() {
    int row = SelectedRow();
    // The view is not touched here: the row leaves it when RowChanged reports Removed.
    if (row >= 0) FShell.Form().DeleteTask(row);
}

// Called from the constructor or from the waiting timer. Once TrayIcon1 is set, ShowBalloon stops
// keeping texts, so the kept ones are flushed at the end.
void TMainWindow::CreateTrayIcon() {
    TrayIcon1 = new QSystemTrayIcon(style()->standardIcon(QStyle::SP_DriveNetIcon), this);
    TrayIcon1->setToolTip(windowTitle());
    // The icon does not take the menu over; the window stays its owner.
    TrayIcon1->setContextMenu(PopupMenu1);
    connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::DoubleClick) TrayIcon1DblClick();
    });
    // Qt docks the icon again by itself when the tray comes back after a panel restart.
    TrayIcon1->show();
    // After show(), because Qt shows no message for an icon that is not visible.
    FlushBalloons();
}

void TMainWindow::tmrTrayWaitTimer() {
    // The first test keeps a second icon from being made if this is called once more after one
    // exists.
    if (TrayIcon1 || !FTrayProbe()) return;
    tmrTrayWait.stop();
    CreateTrayIcon();
    WriteLog("System tray found: icon shown");
}

void TMainWindow::WMQueryEndSession() {
    close();
}

void TMainWindow::closeEvent(QCloseEvent* event) {
    // The tray is probed again at each close, since it can vanish after the icon was made, and a
    // window hidden then would have no icon to bring it back. Without an icon the probe is not
    // called.
    FClose->Close(event, TrayIcon1 && FTrayProbe());
}

void TMainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Runs each time the window is shown, so also when it comes back from hiding, not just at the
    // start.
    FShell.FormShow();
}

} // namespace kastrel::client
