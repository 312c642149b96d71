/*
 * Measures a folder's free space and judges it, with -1 carrying a failed measurement from the
 * first function to the second.
 */
#include "client/shell/uSavePathRule.h"

#include <cmath>

#include "common/uConfig.h"

namespace kastrel::client {

long long SavePathFreeBytes(const std::string& path) {
    unsigned long long freeBytes = 0, total = 0;
    if (!GetDiskFree(path, freeBytes, total)) return -1;
    return static_cast<long long>(freeBytes);
}

bool SavePathHasRoom(long long freeBytes) {
    if (freeBytes < 0) return false;
    // 1.996 GiB rounds to 2.00 and passes; 1.994 rounds to 1.99 and is refused.
    double gib = std::round(static_cast<double>(freeBytes) / 1073741824.0 * 100.0) / 100.0;
    return gib >= 2.0;
}

} // namespace kastrel::client
