#pragma once
// TUpdateInfoForm: another CMS address for a failed task. OK is refused while a field is empty.
#include <string>

#include "client/win/frmWinKit.h"

namespace kastrel::client {

class TUpdateInfoForm : public TWinForm {
public:
    TUpdateInfoForm(std::string ip, std::string port);
    const std::string& IP() const { return FIP; }
    const std::string& Port() const { return FPort; }

protected:
    void Build() override;
    bool Confirm() override;

private:
    std::string FIP, FPort;
};

} // namespace kastrel::client
