#include "common/uFolderLinks.h"

#include <filesystem>

#include "common/uLog.h"

namespace kastrel {

bool IsFolderLink(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_symlink(path, ec) && std::filesystem::is_directory(path, ec);
}

bool SkipFolderLink(const std::string& path) {
    if (!IsFolderLink(path)) return false;
    WriteLog("Skip Folder Link---->>" + path);
    return true;
}

} // namespace kastrel
