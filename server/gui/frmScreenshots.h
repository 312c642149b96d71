#pragma once
// Pictures of Receptra's window, tray menu and dialogs: receptra-<window>.png (its texts do
// not depend on the language).
#include <string>

#include "server/gui/frmMainForm.h"

namespace kastrel::server {

int GrabReceptraWindows(TReceptraWindow& window, const std::string& dir);

} // namespace kastrel::server
