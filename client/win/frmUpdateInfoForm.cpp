/*
 * Asks for another server address and port; Confirm refuses unsuitable entries and keeps the form
 * open, and after OK the getters hold the accepted pair.
 */
#include "client/win/frmUpdateInfoForm.h"

#include "client/texts/uLanguage.h"
#include "client/upload/uManualTasks.h"
#include "client/win/frmWinIds.h"

namespace kastrel::client {

TUpdateInfoForm::TUpdateInfoForm(std::string ip, std::string port)
    : TWinForm(L"TUpdateInfoForm", LangText(66)), FIP(std::move(ip)), FPort(std::move(port)) {
    FFieldWidth = 200;
}

void TUpdateInfoForm::Build() {
    FRows.push_back({AddLabel(LangText(55)), {AddEdit(FIP, IDC_SERVER_IP)}, {1}});
    FRows.push_back({AddLabel(LangText(56)), {AddEdit(FPort, IDC_SERVER_PORT, ES_NUMBER)}, {1}});
    FButtons = {AddButton(LangText(3), IDOK, true), AddButton(LangText(4), IDCANCEL)};
}

bool TUpdateInfoForm::Confirm() {
    const std::string ip = ControlText(IDC_SERVER_IP), port = ControlText(IDC_SERVER_PORT);
    // An empty refusal means both fields pass. The members change after this check, so IP and Port
    // keep their earlier values while entries are refused.
    const std::string refusal = UpdateInfoRefusal(ip, port);
    if (!refusal.empty()) {
        FShowMessage(Handle(), refusal); // the form stays open
        return false;
    }
    FIP = ip;
    FPort = port;
    return true;
}

} // namespace kastrel::client
