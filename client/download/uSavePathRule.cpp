/*
 * Decides whether a folder can serve as the download root: it must exist, and its file system must
 * have enough free space.
 */
#include "client/download/uSavePathRule.h"

#include <cmath>
#include <filesystem>

#include "common/uConfig.h"

namespace kastrel::client {

bool SavePathUsable(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

bool SavePathAccepted(const std::string& path, std::string& message, const TFreeBytesProbe& probe) {
    unsigned long long freeBytes = 0, total = 0;
    bool measured = probe ? probe(path, freeBytes) : GetDiskFree(path, freeBytes, total);
    // Rounding lets slightly less than 2 GiB pass: 1.996 becomes 2.00 and is accepted, 1.994
    // becomes 1.99 and is refused.
    double gib = std::round(static_cast<double>(freeBytes) / 1073741824.0 * 100.0) / 100.0;
    if (measured && gib >= 2.0) {
        message.clear();
        return true;
    }
    message = LOW_DISK_MESSAGE;
    return false;
}

} // namespace kastrel::client
