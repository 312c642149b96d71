/*
 * Prepares the paths that commands receive: one function trims a single trailing separator, the
 * other maps through the storage roots and does not trim.
 */
#include "server/http/uCommandPaths.h"

#include "common/uLog.h"
#include "common/uLogText.h"
#include "server/http/uStorageRoots.h"

namespace kastrel::server {

std::string TrimTrailingSeparator(std::string value) {
    if (!value.empty() && (value.back() == '\\' || value.back() == '/')) value.pop_back();
    return value;
}

std::optional<std::string> MapCommandPath(const TStorageRoots* roots, const std::string& command,
                                          const std::string& value) {
    if (!roots) {
        WriteLog(command + ": path " + LogText(value) + " refused: no usable storage root");
        return std::nullopt;
    }
    TStoragePath p = roots->Map(value);
    if (!p.ok) {
        // The key holds the command and reason but not the path, so many paths refused for one
        // reason share a key.
        roots->LogRefusal(command + " " + p.reason,
                          command + ": path " + LogText(value) + " refused: " + p.reason);
        return std::nullopt;
    }
    return p.native;
}

} // namespace kastrel::server
