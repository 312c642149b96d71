/*
 * Tells Windows paths from POSIX ones by their text alone and joins, trims or converts them
 * without touching the file system. SeparatorOf makes the choice of style that JoinPath and
 * IncludeTrailingSeparator follow.
 */
#include "common/uPaths.h"

#include <cctype>

namespace kastrel {

bool IsWindowsPath(const std::string& path) {
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') return true;
    // rfind from position 0 can match only at the start, so this is a prefix test.
    return path.rfind("\\\\", 0) == 0;
}

char SeparatorOf(const std::string& base) {
    if (IsWindowsPath(base)) return '\\';
    // A base without a drive or share counts as Windows form only if it has backslashes and no
    // slash; a mixed one gets '/'.
    if (base.find('\\') != std::string::npos && base.find('/') == std::string::npos) return '\\';
    return '/';
}

std::string ToWindowsSeparators(std::string path) {
    for (auto& c : path)
        if (c == '/') c = '\\';
    return path;
}

std::string ToPosixSeparators(std::string path) {
    for (auto& c : path)
        if (c == '\\') c = '/';
    return path;
}

std::string IncludeTrailingSeparator(const std::string& path) {
    if (!path.empty() && (path.back() == '/' || path.back() == '\\')) return path;
    return path + SeparatorOf(path);
}

std::string ExcludeTrailingSeparator(const std::string& path) {
    // Stops at one character, so the root "/" stays.
    std::string p = path;
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    return p;
}

std::string JoinPath(const std::string& base, const std::string& rel) {
    char sep = SeparatorOf(base);
    // Converting before stripping lets one comparison catch leading separators of both kinds:
    // "C:\a" with "/b/c" gives "C:\a\b\c".
    std::string r = sep == '\\' ? ToWindowsSeparators(rel) : ToPosixSeparators(rel);
    while (!r.empty() && r.front() == sep) r.erase(0, 1);
    if (base.empty()) return r;
    std::string b = base;
    if (b.back() != '/' && b.back() != '\\') b += sep;
    return b + r;
}

std::string ExtractFileName(const std::string& path) {
    size_t pos = path.find_last_of("/\\");
    // A path that ends in a separator gives an empty name.
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

} // namespace kastrel
