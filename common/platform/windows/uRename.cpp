/*
 * Moves a file to a new name, refusing when the target exists, and reports an errno value: 0 on
 * success, EINVAL when a path cannot be widened.
 */
#include <cerrno>
#include <windows.h>

#include "common/platform/windows/uErrno.h"
#include "common/platform/windows/uWide.h"
#include "common/uFileUtil.h"

namespace kastrel {

int RenameNoReplace(const std::string& from, const std::string& to) {
    try {
        // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing target.
        if (::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
        return ErrnoOf(::GetLastError());
    } catch (const std::exception&) {
        return EINVAL;
    }
}

} // namespace kastrel
