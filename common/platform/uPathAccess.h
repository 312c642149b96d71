#pragma once
// What a path names and whether this account may read it, for checks made before work
// starts on it. Errors are errno values (ENOENT, ENOTDIR, EACCES, ...).
#include <string>

namespace kastrel {

enum class TPathKind { Folder, File, Other };

// 0 with the kind, or the error of looking the path up.
int PathKind(const std::string& path, TPathKind& kind);
// 0 when a folder can be listed (and entered) or a file read; else the error.
int PathReadable(const std::string& path, TPathKind kind);
// Whether a path names a place on this system at all: "/..." here, "X:\\..." or "\\\\server\\share"
// on Windows. A storage folder named in the other system's form can only be reached through
// the storage server's own mapping.
bool IsLocalAbsolutePath(const std::string& path);

} // namespace kastrel
