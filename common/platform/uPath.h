#pragma once
// The programs keep paths in UTF-8 strings; std::filesystem::path holds UTF-16 on Windows,
// where a plain std::string would be read in the ANSI code page. Every conversion between
// the two goes through these.
#include <filesystem>
#include <string>

namespace kastrel {

inline std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8Of(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

} // namespace kastrel
