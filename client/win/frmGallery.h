#pragma once
// Pictures of every native window and dialog over sample rows, for the screenshots script:
// the main window's two pages, both menus, every form and the message boxes, one PNG each
// as "dispatra-<zh|en>-<name>.png" in dir.
#include <string>

namespace kastrel::client {

// The number of pictures written; what failed is logged and printed.
int RunGallery(const std::string& dir);

} // namespace kastrel::client
