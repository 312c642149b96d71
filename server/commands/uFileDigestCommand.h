#pragma once
// "/FileDigest?FilePath=..." : the digest of a stored file, read once and streamed, so that a
// sender can check what arrived before the course is registered. It belongs to the upload,
// so the senders of the upload port may ask it. The file is named by "FilePath", never
// "Path", so that the file branch never answers in its place.
#include <string>

namespace kastrel::server {

class TStorageRoots;
class THttpCommandService;
class TFolderOwners;

// The 32 hex digits of the file's XXH3-128, or "-1" when the path lies outside the storage
// roots, names no regular file, or cannot be read.
// With owners, a file in a course folder of another sender than caller is not there either.
std::string FileDigestReply(const TStorageRoots& roots, const std::string& filePath,
                            const TFolderOwners* owners = nullptr, const std::string& caller = "");
// Registers "/FileDigest" as a command of the upload (the upload port's senders may call it);
// without storage roots every file is refused.
void AddFileDigestCommand(THttpCommandService& service, const TStorageRoots* roots,
                          const TFolderOwners* owners = nullptr);

} // namespace kastrel::server
