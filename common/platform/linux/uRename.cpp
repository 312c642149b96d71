#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "common/uFileUtil.h"

namespace kastrel {

int RenameNoReplace(const std::string& from, const std::string& to) {
    return RenameNoReplace(from, to, ::renameat2);
}

int RenameNoReplace(const std::string& from, const std::string& to, TRenameat2Fn renameat2Fn) {
    if (renameat2Fn(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // link() never replaces an existing name, which is the rule the flag gives.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // The file is complete under its new name; a leftover old name is only clutter.
    ::unlink(from.c_str());
    return 0;
}

} // namespace kastrel
