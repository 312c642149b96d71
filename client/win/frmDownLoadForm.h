#pragma once
// TDownLoadForm: the root folder for downloads. Its confirm button (caption key 21) is
// usable only for an existing folder, and a folder without room is refused with a message.
// Always on top: it answers a command that came from a browser or another program.
#include <functional>
#include <string>

#include "client/win/frmWinKit.h"

namespace kastrel::client {

class TDownLoadForm : public TWinForm {
public:
    // hasRoom: the save-path rule on a folder.
    TDownLoadForm(std::string path, std::function<bool(const std::string& folder)> hasRoom);
    const std::string& SavePath() const { return FPath; }

protected:
    void Build() override;
    bool Command(int id, int code) override;
    bool Confirm() override;

private:
    void edtSavePathChange();
    std::string FPath;
    std::function<bool(const std::string&)> FHasRoom;
};

} // namespace kastrel::client
