#include "client/upload/uDeliveryCheck.h"

#include <exception>

#include "common/uDigest.h"

namespace kastrel::client {

namespace {
// Percent-encodes every byte outside the unreserved set, so that backslashes, blanks and
// non-ASCII names reach the server as they are.
std::string QueryValue(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool IsDigest(const std::string& s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}
} // namespace

TDeliveryCheck::TDeliveryCheck(std::string host, int httpPort, THttpGetter http)
    : FHost(std::move(host)), FPort(httpPort), FHttp(std::move(http)) {}

std::string TDeliveryCheck::UrlOf(const std::string& serverPath) const {
    return "http://" + FHost + ":" + std::to_string(FPort) + "/FileDigest?FilePath=" + QueryValue(serverPath);
}

TCheckOutcome TDeliveryCheck::Check(const std::vector<TCheckItem>& items) const {
    TCheckOutcome out;
    for (const auto& item : items) {
        std::string body = FHttp(UrlOf(item.serverPath));
        while (!body.empty() && (body.back() == '\r' || body.back() == '\n' || body.back() == ' '))
            body.pop_back();
        if (body.empty()) {
            // No answer, or 404/403: a server of the original design, or one that keeps its
            // HTTP port to the CMS.
            out.checked = false;
            out.mismatched.clear();
            return out;
        }
        if (!IsDigest(body)) {
            out.mismatched.push_back(item.localPath); // "-1": missing or unreadable there
            continue;
        }
        std::string local;
        try {
            local = FileDigest(item.localPath);
        } catch (const std::exception&) {
            out.mismatched.push_back(item.localPath);
            continue;
        }
        if (local != body) out.mismatched.push_back(item.localPath);
    }
    return out;
}

} // namespace kastrel::client
