#pragma once
// The digest both ends compute of a delivered file: XXH3-128 of its bytes, read once in
// large blocks, as 32 lower-case hex digits (the canonical, big-endian byte order).
#include <string>

namespace kastrel {

// The digest of the file at path; throws std::system_error naming the path when it cannot be
// opened or read, or is no regular file.
std::string FileDigest(const std::string& path);
// The same for a descriptor already open (read from its current position to the end).
std::string FileDigestOf(int fd, const std::string& pathForErrors);

} // namespace kastrel
