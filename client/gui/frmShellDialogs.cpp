/*
 * Runs each form on the stack, filled from the caller's arguments, and copies the fields back only
 * after exec() returns Accepted. A cancelled dialog returns false and leaves the arguments as they
 * were. FOwner turns null when its window is destroyed, and the dialogs then open without a
 * parent.
 */
#include "client/gui/frmShellDialogs.h"

#include <QMessageBox>

#include "client/gui/frmAddCourseForm.h"
#include "client/gui/frmAddVideoForm.h"
#include "client/gui/frmDownLoadForm.h"
#include "client/gui/frmSettingPortForm.h"
#include "client/gui/frmTimingForm.h"
#include "client/gui/frmUpdateInfoForm.h"

namespace kastrel::client {

bool TGuiDialogs::DownLoadPath(std::string& path) {
    TDownLoadForm f(FOwner);
    f.edtSavePath->setText(Q(path));
    if (f.exec() != QDialog::Accepted) return false;
    path = S(f.edtSavePath->text());
    return true;
}

bool TGuiDialogs::PortSetting(std::string& uploadPort, std::string& httpPort) {
    TSettingPortForm f(uploadPort, httpPort, FOwner);
    if (f.exec() != QDialog::Accepted) return false;
    // Both ports go back as text, not converted or range-checked here.
    uploadPort = S(f.edtUploadPort->text());
    httpPort = S(f.edtHttpPort->text());
    return true;
}

bool TGuiDialogs::Timing(bool& active, TTimeOfDay& start, TTimeOfDay& stop) {
    TTimingForm f(active, start, stop, FOwner);
    if (f.exec() != QDialog::Accepted) return false;
    // The times are copied back even when active is false, so switching the window off does not
    // lose them.
    active = f.Active();
    start = f.StartTime();
    stop = f.StopTime();
    return true;
}

void TGuiDialogs::ShowInfo(const std::string& caption, const std::string& text) {
    QMessageBox::information(FOwner, Q(caption), Q(text));
}

void TGuiDialogs::ShowError(const std::string& text) {
    // Without an owner there is no window title to borrow, so the caption is left empty.
    QMessageBox::critical(FOwner, FOwner ? FOwner->windowTitle() : QString(), Q(text));
}

bool TGuiDialogs::AddCourse(TCourseDialogValues& values) {
    TAddCourseForm f(values, FOwner);
    if (f.exec() != QDialog::Accepted) return false;
    values = f.Values();
    return true;
}

bool TGuiDialogs::AddVideo(TVideoDialogValues& values) {
    TAddVideoForm f(values, FOwner);
    if (f.exec() != QDialog::Accepted) return false;
    values = f.Values();
    return true;
}

bool TGuiDialogs::UpdateInfo(std::string& ip, std::string& port) {
    TUpdateInfoForm f(ip, port, FOwner);
    if (f.exec() != QDialog::Accepted) return false;
    // The form accepts only after its own check, so these texts have already passed
    // UpdateInfoRefusal.
    ip = S(f.edtServerIP->text());
    port = S(f.edtServerPort->text());
    return true;
}

} // namespace kastrel::client
