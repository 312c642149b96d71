#include "client/win/frmShellWindow.h"

#include "client/shell/uShellTexts.h"
#include "client/win/uVersionResource.h"
#include "common/uLog.h"

namespace kastrel::client {

void TWinShellUi::ShowBalloon(const std::string& text) {
    if (FWindow) {
        FWindow->ShowBalloon(text);
        return;
    }
    WriteLog(text);
    FPending.push_back(text);
}

void TWinShellUi::ShowUploadPage() {
    if (FWindow) FWindow->ShowPage(0);
}

void TWinShellUi::ShowDownLoadPage() {
    if (FWindow) FWindow->ShowPage(1);
}

void TWinShellUi::BringToFront() {
    if (FWindow) FWindow->BringToFront();
}

void TWinShellUi::Attach(TMainWindow* window) {
    FWindow = window;
    if (!window) return;
    for (const auto& text : FPending) window->ShowBalloon(text, true);
    FPending.clear();
}

TShellWindow::TShellWindow(TDispatraShell& shell, TWinShellUi& ui, TWinDialogs& dialogs)
    : FShell(shell), FUi(ui), FDialogs(dialogs) {
    FForm = std::make_unique<TMainWindow>(static_cast<IMainFormHost&>(*this));
    FFormRows = shell.Form().RowChanged.Connect(
        [this](int row, int change) { FForm->UploadRowChanged(row, static_cast<TRowChange>(change)); });
    FDownLoadRows = shell.DownLoad().RowChanged.Connect([this](int, int) { FForm->DownLoadRowsChanged(); });
    FForm->CreateTrayIcon(); // without a notification area yet: it comes with Explorer's
    dialogs.SetOwner(FForm->Handle());
    ui.Attach(FForm.get()); // a balloon raised during the start (a port that did not open) shows now
    FForm->BringToFront();
}

TShellWindow::~TShellWindow() {
    // The shell outlives its window.
    FUi.Attach(nullptr);
    FDialogs.SetOwner(nullptr);
    FShell.Form().RowChanged.Disconnect(FFormRows);
    FShell.DownLoad().RowChanged.Disconnect(FDownLoadRows);
}

const TShellTexts& TShellWindow::Texts() const {
    return FShell.Texts();
}

int TShellWindow::UploadCount() const {
    return FShell.Form().TaskList().Count();
}

const TUploadRow& TShellWindow::UploadRow(int row) const {
    return FShell.Form().TaskList().Row(row);
}

int TShellWindow::DownLoadCount() const {
    return static_cast<int>(FShell.DownLoad().Rows().size());
}

const TDownLoadRow& TShellWindow::DownLoadRow(int row) const {
    return FShell.DownLoad().Rows().at(static_cast<size_t>(row));
}

bool TShellWindow::Sending() const {
    return FShell.Form().Sending();
}

std::string TShellWindow::ProgramDir() const {
    return FShell.Form().ProgramDir();
}

void TShellWindow::UploadCourse() {
    FShell.Manual().actUploadCourseExecute();
}

void TShellWindow::UploadVideo() {
    FShell.Manual().actUploadVideoExecute();
}

void TShellWindow::BatchUpload() {
    FShell.Manual().N4Click();
}

void TShellWindow::DeleteTask(int row) {
    FShell.Form().DeleteTask(row);
}

void TShellWindow::EditTask(int row) {
    FShell.Manual().lvUploadInfoDblClick(row);
}

void TShellWindow::SettingPort() {
    FShell.actSettingPortExecute();
}

void TShellWindow::TimedUpload() {
    FShell.N1Click();
}

void TShellWindow::ShowVersion() {
    // The version this file carries, as the system shows it in the file's properties.
    FDialogs.ShowInfo(VersionBoxCaption(FShell.Config()), "Ver:" + ResourceVersionText());
}

void TShellWindow::FormShow() {
    FShell.FormShow();
}

void TShellWindow::Exit() {
    PostQuitMessage(0); // the main loop ends; the start runs FormDestroy after it
}

void TShellWindow::EndSession() {
    // The system may end the process once this returns: tasks saved, engines stopped now.
    FShell.FormDestroy();
    PostQuitMessage(0);
}

} // namespace kastrel::client
