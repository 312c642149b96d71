/*
 * Runs the shell's dialogs over the window given to SetOwner and carries their values in and out.
 * A question builds its form from the caller's arguments, runs it with ShowModal and reads the
 * form's getters back after OK. A cancelled form returns false before that copying and leaves the
 * arguments as they were. Until SetOwner is called the owner is null, and the dialogs open without
 * one.
 */
#include "client/win/frmWinDialogs.h"

#include "client/win/frmAddCourseForm.h"
#include "client/win/frmAddVideoForm.h"
#include "client/win/frmDownLoadForm.h"
#include "client/win/frmSettingPortForm.h"
#include "client/win/frmTimingForm.h"
#include "client/win/frmUpdateInfoForm.h"

namespace kastrel::client {

bool TWinDialogs::DownLoadPath(std::string& path) {
    TDownLoadForm f(path, FHasRoom);
    if (!f.ShowModal(FOwner)) return false;
    path = f.SavePath();
    return true;
}

bool TWinDialogs::PortSetting(std::string& uploadPort, std::string& httpPort) {
    TSettingPortForm f(uploadPort, httpPort);
    if (!f.ShowModal(FOwner)) return false;
    uploadPort = f.UploadPort();
    httpPort = f.HttpPort();
    return true;
}

bool TWinDialogs::Timing(bool& active, TTimeOfDay& start, TTimeOfDay& stop) {
    TTimingForm f(active, start, stop);
    if (!f.ShowModal(FOwner)) return false;
    active = f.Active();
    start = f.StartTime();
    stop = f.StopTime();
    return true;
}

void TWinDialogs::ShowInfo(const std::string& caption, const std::string& text) {
    MessageBoxUtf8(FOwner, caption, text, MB_ICONINFORMATION);
}

void TWinDialogs::ShowError(const std::string& text) {
    // The caption is the main window's own title, read at the time of the error; without an owner
    // it is empty.
    MessageBoxUtf8(FOwner, FOwner ? WindowText(FOwner) : std::string(), text, MB_ICONERROR);
}

bool TWinDialogs::AddCourse(TCourseDialogValues& values) {
    TAddCourseForm f(values);
    if (!f.ShowModal(FOwner)) return false;
    values = f.Values();
    return true;
}

bool TWinDialogs::AddVideo(TVideoDialogValues& values) {
    TAddVideoForm f(values);
    if (!f.ShowModal(FOwner)) return false;
    values = f.Values();
    return true;
}

bool TWinDialogs::UpdateInfo(std::string& ip, std::string& port) {
    TUpdateInfoForm f(ip, port);
    if (!f.ShowModal(FOwner)) return false;
    ip = f.IP();
    port = f.Port();
    return true;
}

} // namespace kastrel::client
