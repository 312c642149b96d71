#pragma once
// The dialogs of the shell as windows: each call shows its form modally over the main
// window (the event loop and so the timers keep running meanwhile).
#include <QPointer>
#include <QWidget>

#include "client/shell/uShellDialogs.h"

namespace kastrel::client {

class TGuiDialogs : public IShellDialogs {
public:
    // The window the dialogs are centred on; none until the main window exists.
    void SetOwner(QWidget* owner) { FOwner = owner; }

    bool DownLoadPath(std::string& path) override;
    bool PortSetting(std::string& uploadPort, std::string& httpPort) override;
    bool Timing(bool& active, TTimeOfDay& start, TTimeOfDay& stop) override;
    void ShowInfo(const std::string& caption, const std::string& text) override;
    void ShowError(const std::string& text) override;
    bool AddCourse(TCourseDialogValues& values) override;
    bool AddVideo(TVideoDialogValues& values) override;
    bool UpdateInfo(std::string& ip, std::string& port) override;

private:
    QPointer<QWidget> FOwner;
};

} // namespace kastrel::client
