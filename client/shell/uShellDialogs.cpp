/*
 * Answers the shell's dialogs without a screen: a confirming override returns true and leaves its
 * reference arguments untouched, so the caller goes on with the values it passed in, while
 * messages end up in the log.
 */
#include "client/shell/uShellDialogs.h"

#include "common/uLog.h"

namespace kastrel::client {

namespace {

class THeadlessDialogs : public IShellDialogs {
public:
    bool DownLoadPath(std::string&) override { return true; }
    bool PortSetting(std::string&, std::string&) override { return true; }
    bool Timing(bool&, TTimeOfDay&, TTimeOfDay&) override { return true; }
    bool AddCourse(TCourseDialogValues&) override { return true; }
    bool AddVideo(TVideoDialogValues&) override { return true; }
    bool UpdateInfo(std::string& ip, std::string& port) override {
        // An empty refusal means both fields are acceptable; any other text is logged as the
        // reason, and false reports a cancelled dialog.
        std::string refusal = UpdateInfoRefusal(ip, port);
        if (refusal.empty()) return true;
        WriteLog(refusal);
        return false;
    }
    void ShowInfo(const std::string& caption, const std::string& text) override {
        WriteLog(caption + ": " + text);
    }
    void ShowError(const std::string& text) override { WriteLog(text); }
};

} // namespace

std::shared_ptr<IShellDialogs> HeadlessDialogs() {
    return std::make_shared<THeadlessDialogs>();
}

} // namespace kastrel::client
