#pragma once
#include <string>

namespace kastrel {

// Replaces the file with data so that a crash leaves either the old or the new content:
// a temporary file beside it, fsync, rename, fsync of the folder. Throws std::system_error.
void WriteFileAtomic(const std::string& path, const std::string& data);

// Reads a whole file; throws std::system_error naming the path.
std::string ReadFile(const std::string& path);

} // namespace kastrel
