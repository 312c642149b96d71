#pragma once
// Conversion between the programs' UTF-8 and the "system code page" a Windows peer uses
// on the wire. Code page 65001 (the default) means UTF-8; 936 means GBK.
#include <string>

namespace kastrel {

constexpr int CP_UTF8_DEFAULT = 65001;

// Throws std::runtime_error when the text cannot be converted (an unmappable character).
std::string Utf8ToCodePage(const std::string& utf8, int codePage);
std::string CodePageToUtf8(const std::string& bytes, int codePage);

} // namespace kastrel
