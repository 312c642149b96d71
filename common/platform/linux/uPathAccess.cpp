/*
 * Classifies paths and tests access to them, returning 0 or the errno value.
 */
#include "common/platform/uPathAccess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kastrel {

int PathKind(const std::string& path, TPathKind& kind) {
    struct stat st {};
    // stat follows links, so a link to a folder counts as Folder.
    if (::stat(path.c_str(), &st) != 0) return errno;
    kind = S_ISDIR(st.st_mode) ? TPathKind::Folder : S_ISREG(st.st_mode) ? TPathKind::File : TPathKind::Other;
    return 0;
}

int PathReadable(const std::string& path, TPathKind kind) {
    // A folder also needs X_OK, without which its entries cannot be reached.
    return ::access(path.c_str(), kind == TPathKind::Folder ? R_OK | X_OK : R_OK) == 0 ? 0 : errno;
}

bool IsLocalAbsolutePath(const std::string& path) {
    return !path.empty() && path.front() == '/';
}

} // namespace kastrel
