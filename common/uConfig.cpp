/*
 * Gathers small helpers for URLs, network addresses, version texts, files and time. HttpGet relies
 * on ParseHttpUrl to screen its input before a client is made; several others are thin layers over
 * the platform functions. Failures mostly show as false or an empty string rather than an
 * exception.
 */
#include "common/uConfig.h"

#include "common/uCodePage.h"
#include "common/uLocalAddress.h"

#include "common/platform/uPath.h"
#include "common/platform/uSystem.h"
#include "common/platform/uTime.h"
#include "common/uHttpClient.h"

#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#ifndef KASTREL_VERSION_MAJOR
#define KASTREL_VERSION_MAJOR 0
#define KASTREL_VERSION_MINOR 0
#define KASTREL_VERSION_PATCH 0
#define KASTREL_VERSION_BUILD 0
#endif

namespace kastrel {

// The parts are stored as they are found, so out may be half filled when the result is false. The
// scheme is lower-cased before it is compared, while the host keeps its case.
bool ParseHttpUrl(const std::string& url, THttpUrl& out) {
    size_t sep = url.find("://");
    if (sep == std::string::npos) return false;
    out.scheme = url.substr(0, sep);
    for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (out.scheme != "http" && out.scheme != "https") return false;
    size_t hostStart = sep + 3;
    size_t pathStart = url.find_first_of("/?", hostStart);
    std::string hostPort =
        url.substr(hostStart, pathStart == std::string::npos ? std::string::npos : pathStart - hostStart);
    out.pathAndQuery = pathStart == std::string::npos ? "/" : url.substr(pathStart);
    if (out.pathAndQuery[0] == '?') out.pathAndQuery = "/" + out.pathAndQuery;
    out.port = out.scheme == "https" ? 443 : 80;
    size_t colon = hostPort.rfind(':');
    if (colon != std::string::npos && hostPort.find(']') == std::string::npos) {
        std::string p = hostPort.substr(colon + 1);
        hostPort = hostPort.substr(0, colon);
        // A colon with nothing after it keeps the scheme's default port.
        if (!p.empty()) {
            char* end = nullptr;
            long v = std::strtol(p.c_str(), &end, 10);
            // strtol stops at the first character that is no digit, so "80a" leaves end on the "a"
            // and is refused, as are 0 and 65536.
            if (*end != '\0' || v <= 0 || v > 65535) return false;
            out.port = static_cast<int>(v);
        }
    }
    out.host = hostPort;
    return !out.host.empty();
}

std::string HttpGet(const std::string& url, const THttpTimeouts& timeouts) {
    if (url.empty()) throw std::invalid_argument("Assertion failed: empty URL (uConfig)");
    THttpUrl u;
    // An https URL parses well but is not fetched; it gives an empty string like other failures.
    if (!ParseHttpUrl(url, u) || u.scheme != "http") return "";
    THttpClientOptions o;
    o.connectMs = timeouts.connectMs;
    o.readMs = timeouts.readMs;
    THttpClient client(o);
    std::string body;
    client.Get(url, body);
    return body;
}

std::string UrlEncodeUtf8(const std::string& utf8) {
    if (utf8.size() <= 1) return utf8;
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Each byte takes three characters, letters included: "AB" becomes "%41%42".
    out.reserve(utf8.size() * 3);
    for (unsigned char c : utf8) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string GetLocalIP() {
    return TLocalAddress().Default();
}

void GetAdapterIPs(std::vector<std::string>& list) {
    list.clear();
    // one address per adapter: the last IPv4 address it carries, adapters in first-seen order
    std::vector<std::string> order;
    std::map<std::string, std::string> last;
    for (const auto& a : ReadAdapterTable()) {
        if (a.Loopback) continue;
        if (!last.count(a.Name)) order.push_back(a.Name);
        last[a.Name] = a.IP;
    }
    for (const auto& n : order) list.push_back(last[n]);
}

std::string GetVersionNumber() {
    return std::to_string(KASTREL_VERSION_MINOR) + std::to_string(KASTREL_VERSION_PATCH);
}

std::string GetVersionText() {
    return std::to_string(KASTREL_VERSION_MAJOR) + "." + std::to_string(KASTREL_VERSION_MINOR) + "." +
           std::to_string(KASTREL_VERSION_PATCH) + "." + std::to_string(KASTREL_VERSION_BUILD);
}

bool DeleteWithShell(const std::string& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // existing and can be deleted.
    if (path.empty() || !std::filesystem::exists(std::filesystem::symlink_status(PathOf(path), ec)))
        return false;
    // remove_all deletes a symbolic link, not what it points to. On an error part of a tree may
    // already be gone when false is returned.
    std::filesystem::remove_all(PathOf(path), ec);
    return !ec;
}

bool GetDiskFree(const std::string& root, unsigned long long& freeBytes, unsigned long long& totalBytes) {
    return VolumeSpace(root, freeBytes, totalBytes);
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t, const char* pattern) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    const std::tm tm = LocalTimeOf(tt);
    char buf[64];
    // strftime returns 0 when the text and its null do not fit in 64 bytes, and buf is then
    // unspecified, so it must not be used.
    return std::strftime(buf, sizeof buf, pattern, &tm) ? buf : "";
}

} // namespace kastrel
