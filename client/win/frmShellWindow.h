#pragma once
// The tray program's window over the running shell: the main window shows the shell's rows
// and runs its menus' actions, the shell's balloons and pages reach the window (kept until it
// exists), and its dialogs open over it.
#include <memory>
#include <string>
#include <vector>

#include "client/shell/uDispatraShell.h"
#include "client/win/frmMainForm.h"
#include "client/win/frmWinDialogs.h"

namespace kastrel::client {

// What the shell sees of the window. Before the window exists (the saved tasks are read and
// the ports opened first) balloons go to the log and are kept, to be shown once it does.
class TWinShellUi : public IShellUi {
public:
    void ShowBalloon(const std::string& text) override;
    void ShowUploadPage() override;
    void ShowDownLoadPage() override;
    void BringToFront() override;
    void Attach(TMainWindow* window);

private:
    TMainWindow* FWindow = nullptr;
    std::vector<std::string> FPending;
};

class TShellWindow : private IMainFormHost {
public:
    TShellWindow(TDispatraShell& shell, TWinShellUi& ui, TWinDialogs& dialogs);
    ~TShellWindow() override;
    TMainWindow& Form() { return *FForm; }

private:
    const TShellTexts& Texts() const override;
    int UploadCount() const override;
    const TUploadRow& UploadRow(int row) const override;
    int DownLoadCount() const override;
    const TDownLoadRow& DownLoadRow(int row) const override;
    bool Sending() const override;
    std::string ProgramDir() const override;
    void UploadCourse() override;
    void UploadVideo() override;
    void BatchUpload() override;
    void DeleteTask(int row) override;
    void EditTask(int row) override;
    void SettingPort() override;
    void TimedUpload() override;
    void ShowVersion() override;
    void FormShow() override;
    void Exit() override;
    void EndSession() override;

    TDispatraShell& FShell;
    TWinShellUi& FUi;
    TWinDialogs& FDialogs;
    std::unique_ptr<TMainWindow> FForm;
    int FFormRows = 0, FDownLoadRows = 0; // the listeners to the shell's row notifications
};

} // namespace kastrel::client
