#pragma once
// The shell's pickers: a folder (the file dialog in folder mode) and one file of a filter.
// The text holds the start and, when the user chose, the choice.
#include <windows.h>

#include <string>

namespace kastrel::client {

bool PickFolder(HWND owner, const std::string& title, std::string& folder);
bool PickFile(HWND owner, const wchar_t* filterName, const wchar_t* filterPatterns, std::string& file);

} // namespace kastrel::client
