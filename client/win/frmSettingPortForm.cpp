/*
 * Lets the user edit two ports as text: Build fills the edits from the strings given to the
 * constructor, and Confirm reads them back into the same strings.
 */
#include "client/win/frmSettingPortForm.h"

#include "client/texts/uLanguage.h"
#include "client/win/frmWinIds.h"

namespace kastrel::client {

TSettingPortForm::TSettingPortForm(std::string uploadPort, std::string httpPort)
    : TWinForm(L"TSettingPortForm", LangText(1)), FUploadPort(std::move(uploadPort)),
      FHttpPort(std::move(httpPort)) {
    FFieldWidth = 140;
}

void TSettingPortForm::Build() {
    FRows.push_back({AddLabel(LangText(2)), {AddEdit(FUploadPort, IDC_UPLOAD_PORT, ES_NUMBER)}, {1}});
    FRows.push_back({AddLabel("HTTP端口："), {AddEdit(FHttpPort, IDC_HTTP_PORT)}, {1}});
    FButtons = {AddButton(LangText(3), IDOK, true), AddButton(LangText(4), IDCANCEL)};
}

// Checks nothing itself; until it runs, the getters return the starting values.
bool TSettingPortForm::Confirm() {
    FUploadPort = ControlText(IDC_UPLOAD_PORT);
    FHttpPort = ControlText(IDC_HTTP_PORT);
    return true;
}

} // namespace kastrel::client
