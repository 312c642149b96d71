#pragma once
// The dialogs the shell opens. A GUI shows them; headless answers from configuration: every
// dialog is confirmed with the values it was opened with.
#include <memory>
#include <string>

#include "client/upload/uManualTasks.h"
#include "client/upload/uTimedUpload.h"

namespace kastrel::client {

class IShellDialogs : public ICourseDialogs {
public:
    // The download save-path dialog (edtSavePath); false when closed by its frame.
    virtual bool DownLoadPath(std::string& path) = 0;
    // The port dialog (edtUploadPort, edtHttpPort); false on any result but OK.
    virtual bool PortSetting(std::string& uploadPort, std::string& httpPort) = 0;
    // The timing dialog (chkActive, dtpStartTime, dtpStopTime); false on cancel.
    virtual bool Timing(bool& active, TTimeOfDay& start, TTimeOfDay& stop) = 0;
    // Message boxes: information (the version box) and a conversion error.
    virtual void ShowInfo(const std::string& caption, const std::string& text) = 0;
    virtual void ShowError(const std::string& text) = 0;
};

// Headless: confirms every dialog unchanged (an update dialog with an empty field cannot
// be confirmed and is cancelled); message boxes go to the log.
std::shared_ptr<IShellDialogs> HeadlessDialogs();

} // namespace kastrel::client
