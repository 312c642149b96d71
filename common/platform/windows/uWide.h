#pragma once
// UTF-8 <-> UTF-16 at the Windows API boundary: the programs keep texts in UTF-8, the W
// functions take UTF-16.
#include <string>

namespace kastrel {

// Throws std::runtime_error when the input is not well-formed.
std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& utf16);

// The system's text for a GetLastError code, in UTF-8, without the trailing line break.
std::string SystemMessage(unsigned long code);

} // namespace kastrel
