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

std::string CommonFolder(const std::string& a, const std::string& b) {
    // The longest common run that ends at a separator of both.
    std::size_t n = 0, lastSep = std::string::npos;
    while (n < a.size() && n < b.size() && a[n] == b[n]) {
        if (IsSeparator(a[n])) lastSep = n;
        ++n;
    }
    if (lastSep == std::string::npos) return "";
    return a.substr(0, lastSep == 0 ? 1 : lastSep);
}

} // namespace kastrel::server
