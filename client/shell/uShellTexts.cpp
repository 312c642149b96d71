/*
 * Collects the main window's captions by key from the process's language table, so
 * FillLanguageTable has to run first; until then LangText gives an empty text for each key.
 */
#include "client/shell/uShellTexts.h"

#include "client/texts/uLanguage.h"
#include "common/uConfig.h"

namespace kastrel::client {

TShellTexts ApplyLanguage(const TClientConfig& config) {
    TShellTexts t;
    t.Caption = config.LogoTitle.empty() ? LangText(5) : config.LogoTitle;
    t.UploadPage = LangText(6);
    t.DownloadPage = LangText(7);
    // The order of the keys is the order of the columns, with the error message (63) last.
    for (int key : {8, 9, 10, 11, 63}) t.UploadColumns.push_back(LangText(key));
    for (int key : {12, 13, 14}) t.DownloadColumns.push_back(LangText(key));
    t.MenuPortSetting = LangText(15);
    t.MenuOpenLog = LangText(16);
    t.MenuDelete = LangText(51);
    t.MenuTimedUpload = LangText(67);
    t.MenuExit = LangText(17);
    t.MenuUploadCourse = LangText(18);
    t.MenuUploadVideo = LangText(64);
    t.MenuShowVersion = LangText(52);
    t.MenuBatchUpload = LangText(71);
    t.MenuShowWindow = LangText(48);
    return t;
}

std::string VersionBoxCaption(const TClientConfig& config) {
    // Falls back to the fixed title instead of key 5, so this caption does not depend on the
    // language table.
    return config.LogoTitle.empty() ? INSTANCE_TITLE : config.LogoTitle;
}

std::string VersionBoxText() {
    return "Ver:" + GetVersionText();
}

} // namespace kastrel::client
