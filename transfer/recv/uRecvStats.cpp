#include "transfer/recv/uRecvStats.h"

namespace kastrel::server {

const char* RefusalName(ERecvRefusal reason) {
    switch (reason) {
    case ERecvRefusal::NotAllowed:
        return "not_allowed";
    case ERecvRefusal::PeerLimit:
        return "peer_limit";
    case ERecvRefusal::TotalLimit:
        return "total_limit";
    case ERecvRefusal::Path:
        return "path";
    }
    return "other";
}

namespace {
bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}
} // namespace

std::string FolderOf(const std::string& path) {
    std::size_t at = path.find_last_of("\\/");
    if (at == std::string::npos) return "";
    return path.substr(0, at == 0 ? 1 : at);
}

std::string CommonFolder(const std::string& a, const std::string& b) {
    // The longest common run that ends at a separator of both.
    std::size_t n = 0, lastSep = std::string::npos;
    while (n < a.size() && n < b.size() && a[n] == b[n]) {
        if (IsSeparator(a[n])) lastSep = n;
        ++n;
    }
    // One path is a folder of the other: the whole of it is common.
    if (n == a.size() && (n == b.size() || IsSeparator(b[n]))) return a;
    if (n == b.size() && IsSeparator(a[n])) return b;
    if (lastSep == std::string::npos) return "";
    return a.substr(0, lastSep == 0 ? 1 : lastSep);
}

} // namespace kastrel::server
