#include "common/uFolderLinks.h"

#include <filesystem>

#include "common/platform/uPath.h"
#include "common/uLog.h"

namespace kastrel {

bool IsFolderLink(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p = PathOf(path);
    return std::filesystem::is_symlink(p, ec) && std::filesystem::is_directory(p, ec);
}

bool SkipFolderLink(const std::string& path) {
    if (!IsFolderLink(path)) return false;
    WriteLog("Skip Folder Link---->>" + path);
    return true;
}

} // namespace kastrel
