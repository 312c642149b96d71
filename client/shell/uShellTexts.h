#pragma once
// The captions the main window takes from the language table and the configuration. A GUI
// puts them on its elements; headless keeps the caption for its log and version box.
#include <string>
#include <vector>

#include "client/shell/uClientConfig.h"

namespace kastrel::client {

constexpr const char* INSTANCE_TITLE = "Kastrel Dispatra";

struct TShellTexts {
    std::string Caption; // main window caption and tray hint
    std::string UploadPage, DownloadPage;
    std::vector<std::string> UploadColumns, DownloadColumns;
    std::string MenuPortSetting, MenuOpenLog, MenuDelete, MenuTimedUpload, MenuExit, MenuUploadCourse,
        MenuUploadVideo, MenuShowVersion, MenuBatchUpload, MenuShowWindow;
};

// ApplyLanguage: LogoTitle, when set, replaces key 5 as caption and tray hint.
TShellTexts ApplyLanguage(const TClientConfig& config);

// The version box: caption LogoTitle or "Kastrel Dispatra", text "Ver:" and the version.
std::string VersionBoxCaption(const TClientConfig& config);
std::string VersionBoxText();

} // namespace kastrel::client
