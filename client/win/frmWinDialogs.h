#pragma once
// The shell's dialogs as native forms, modal over the main window.
#include <windows.h>

#include <functional>
#include <string>

#include "client/shell/uShellDialogs.h"

namespace kastrel::client {

class TWinDialogs : public IShellDialogs {
public:
    // hasRoom: the save-path rule on a folder.
    explicit TWinDialogs(std::function<bool(const std::string& folder)> hasRoom)
        : FHasRoom(std::move(hasRoom)) {}
    void SetOwner(HWND owner) { FOwner = owner; }

    bool DownLoadPath(std::string& path) override;
    bool PortSetting(std::string& uploadPort, std::string& httpPort) override;
    bool Timing(bool& active, TTimeOfDay& start, TTimeOfDay& stop) override;
    void ShowInfo(const std::string& caption, const std::string& text) override;
    void ShowError(const std::string& text) override;
    bool AddCourse(TCourseDialogValues& values) override;
    bool AddVideo(TVideoDialogValues& values) override;
    bool UpdateInfo(std::string& ip, std::string& port) override;

private:
    std::function<bool(const std::string&)> FHasRoom;
    HWND FOwner = nullptr;
};

} // namespace kastrel::client
