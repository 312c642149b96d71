#pragma once
// Pictures of every window and dialog of Dispatra, for the documentation and for a look at
// both language sets: one PNG each, named dispatra-<zh|en>-<window>.png.
#include <string>

#include "client/gui/frmMainForm.h"

namespace kastrel::client {

// Returns the number of files written.
int GrabDispatraWindows(TMainWindow& window, TDispatraShell& shell, const std::string& dir);

} // namespace kastrel::client
