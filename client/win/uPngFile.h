#pragma once
// Pictures of windows as PNG files: what the screen shows in a window's rectangle.
#include <windows.h>

#include <string>

namespace kastrel::client {

// False (with the reason in error) when the screen cannot be read or the file not written.
bool SaveWindowPng(HWND window, const std::string& file, std::string& error);

} // namespace kastrel::client
