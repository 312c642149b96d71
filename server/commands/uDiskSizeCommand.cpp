#include "server/commands/uDiskSizeCommand.h"

#include "common/uConfig.h"
#include "server/http/uCommandPaths.h"
#include "server/http/uHttpService.h"
#include "server/http/uStorageRoots.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

namespace kastrel::server {

std::string FormatGiB(double bytes) {
    char two[64];
    std::snprintf(two, sizeof two, "%2.2f", bytes / 1073741824.0);
    double v = std::strtod(two, nullptr);
    if (v <= 0) v = 0; // -1 byte (a failed query) would print as "-0"
    char shortest[64];
    std::snprintf(shortest, sizeof shortest, "%.15g", v);
    return shortest;
}

namespace {

// The storage path the query is about: the drive folder of a letter, else the default root.
std::optional<std::string> QueryPath(const TStorageRoots* roots, const std::string& path) {
    if (path.size() < 3) {
        if (!roots) return std::nullopt;
        if (!path.empty() && std::isalpha(static_cast<unsigned char>(path[0])) &&
            (path.size() == 1 || path[1] == ':'))
            return MapCommandPath(roots, "GetDiskSize", std::string(1, path[0]) + ":\\");
        return roots->Root();
    }
    // A POSIX path is asked about as a whole: its first three characters name no drive.
    return MapCommandPath(roots, "GetDiskSize", path[0] == '/' ? path : path.substr(0, 3));
}

} // namespace

std::string GetDiskSize(const TStorageRoots* roots, const std::string& path) {
    double total = -1, freeBytes = -1;
    std::optional<std::string> where = QueryPath(roots, path);
    if (where) {
        // A drive folder that holds nothing yet is on the root's file system.
        fs::path p(*where);
        std::error_code ec;
        while (!fs::exists(p, ec) && p.has_relative_path()) p = p.parent_path();
        unsigned long long f = 0, t = 0;
        if (GetDiskFree(p.string(), f, t)) {
            total = static_cast<double>(t);
            freeBytes = static_cast<double>(f);
        }
    }
    return FormatGiB(total) + "&" + FormatGiB(freeBytes);
}

void AddDiskSizeCommand(THttpCommandService& service, const TStorageRoots* roots) {
    service.AddCommand("/GetDiskSize", [roots](const THttpRequestInfo& r, std::string& reply) {
        reply = GetDiskSize(roots, r.Param("Path"));
    });
}

} // namespace kastrel::server
