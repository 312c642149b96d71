#pragma once
// TSettingPortForm: the upload port (digits only) and the HTTP command port (any text: a
// wrong one is refused by the shell when it converts it).
#include <string>

#include "client/win/frmWinKit.h"

namespace kastrel::client {

class TSettingPortForm : public TWinForm {
public:
    TSettingPortForm(std::string uploadPort, std::string httpPort);
    const std::string& UploadPort() const { return FUploadPort; }
    const std::string& HttpPort() const { return FHttpPort; }

protected:
    void Build() override;
    bool Confirm() override;

private:
    std::string FUploadPort, FHttpPort;
};

} // namespace kastrel::client
