#pragma once
// Local paths are native; paths named by the CMS or carried on the wire are usually in
// Windows form. These helpers convert at that boundary and join in the style of the base.
#include <string>

namespace kastrel {

bool IsWindowsPath(const std::string& path); // "X:\...", "X:/..." or "\\server\share"
char SeparatorOf(const std::string& base);   // '\\' for Windows-form bases, '/' otherwise
std::string ToWindowsSeparators(std::string path);
std::string ToPosixSeparators(std::string path);
// base + sep + rel, with exactly one separator between them, rel converted to base's style.
std::string JoinPath(const std::string& base, const std::string& rel);
std::string IncludeTrailingSeparator(const std::string& path);
std::string ExcludeTrailingSeparator(const std::string& path);
// The last component of either form of path.
std::string ExtractFileName(const std::string& path);

} // namespace kastrel
