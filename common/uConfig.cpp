#include "common/uConfig.h"

#include "common/uCodePage.h"
#include "common/uInstallPaths.h"
#include "common/uLocalAddress.h"

#include "common/platform/uPath.h"
#include "common/platform/uSystem.h"
#include "common/platform/uTime.h"
#include "common/uHttpClient.h"
#include <pugixml.hpp>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <strings.h>

#ifndef KASTREL_VERSION_MAJOR
#define KASTREL_VERSION_MAJOR 0
#define KASTREL_VERSION_MINOR 0
#define KASTREL_VERSION_PATCH 0
#define KASTREL_VERSION_BUILD 0
#endif

namespace kastrel {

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
        if (!p.empty()) {
            char* end = nullptr;
            long v = std::strtol(p.c_str(), &end, 10);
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

namespace {
std::mutex gExeDirMutex;
std::string gExeDir;
} // namespace

std::string GetExePath() {
    return ExecutablePath();
}

std::string GetExeDir() {
    std::lock_guard<std::mutex> lk(gExeDirMutex);
    std::string dir = gExeDir;
    if (dir.empty()) {
        // An installed program keeps its files in the account's folder, not in <prefix>/bin.
        if (!InstallDataDir().empty()) {
            dir = AccountProgramFolder();
            std::error_code ec;
            std::filesystem::create_directories(PathOf(dir), ec);
        } else {
            dir = Utf8Of(PathOf(GetExePath()).parent_path());
        }
    }
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

void SetExeDir(const std::string& dir) {
    std::lock_guard<std::mutex> lk(gExeDirMutex);
    gExeDir = dir.empty() ? dir : Utf8Of(std::filesystem::absolute(PathOf(dir)));
}

std::string GetExeBaseName() {
    std::string name = Utf8Of(PathOf(GetExePath()).filename());
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return name;
    std::string ext = name.substr(dot);
    for (size_t pos; (pos = name.find(ext)) != std::string::npos;) name.erase(pos, ext.size());
    return name;
}

bool DeleteWithShell(const std::string& path) {
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(std::filesystem::symlink_status(PathOf(path), ec)))
        return false;
    std::filesystem::remove_all(PathOf(path), ec);
    return !ec;
}

bool GetDiskFree(const std::string& root, unsigned long long& freeBytes, unsigned long long& totalBytes) {
    return VolumeSpace(root, freeBytes, totalBytes);
}

void FetchItemPaths(const std::string& host, const std::string& portAndPath, const std::string& recordId,
                    std::string& sourcePath, std::string& targetPath) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    std::string url = "http://" + host + ":" + portAndPath + "?Rid=" + recordId +
                      "&Sum=" + std::to_string(std::uniform_int_distribution<int>(0, 9999)(rng));
    std::string body;
    try {
        body = HttpGet(url);
    } catch (const std::exception&) {
        body.clear();
    }
    pugi::xml_document doc;
    if (body.empty() || !doc.load_string(body.c_str())) return;
    pugi::xml_node first = doc.first_child();
    for (pugi::xml_node child : first.children()) {
        if (strcasecmp(child.name(), "Item") != 0) continue;
        pugi::xml_attribute from = child.attribute("FilePath");
        pugi::xml_attribute to = child.attribute("ToFilePath");
        if (!from || !to)
            throw std::runtime_error("Item without FilePath or ToFilePath in the answer of " + url);
        sourcePath = from.value();
        targetPath = to.value();
        // Windows-form paths get Windows separators; a POSIX path keeps its own.
        for (auto* s : {&sourcePath, &targetPath})
            if (s->empty() || s->front() != '/')
                for (auto& c : *s)
                    if (c == '/') c = '\\';
    }
}

std::string ShiftTime(long long ms, const std::string& dateTime) {
    auto trim = [](std::string s) {
        size_t b = s.find_first_not_of(' ');
        size_t e = s.find_last_not_of(' ');
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    std::string date, time;
    size_t sp = dateTime.find(' ');
    if (sp == std::string::npos) {
        time = trim(dateTime);
    } else {
        date = trim(dateTime.substr(0, sp));
        time = trim(dateTime.substr(sp + 1));
    }
    int h = 0, m = 0, s = 0, frac = 0;
    char extra = 0;
    int n = std::sscanf(time.c_str(), "%d:%d:%d.%d%c", &h, &m, &s, &frac, &extra);
    bool ok = (n == 2 || n == 3 || n == 4) && h >= 0 && h < 24 && m >= 0 && m < 60 && s >= 0 && s < 60 &&
              frac >= 0 && frac < 1000 && time.find_first_not_of("0123456789:.") == std::string::npos;
    if (!ok) throw std::invalid_argument("'" + time + "' is not a valid time");
    long long total = ((h * 60LL + m) * 60 + s) * 1000 + frac + ms;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600000, (total / 60000) % 60,
                  (total / 1000) % 60);
    return date + " " + buf;
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t, const char* pattern) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    const std::tm tm = LocalTimeOf(tt);
    char buf[64];
    return std::strftime(buf, sizeof buf, pattern, &tm) ? buf : "";
}

} // namespace kastrel
