#pragma once
// Where a path named by a peer (a transfer packet, an HTTP parameter) may land on this
// server: inside the storage root, or nowhere. A Windows-form path "X:\rest" lands at
// <root>/X/rest; a POSIX path must already lie inside the root. Components that are empty,
// "." or "..", or hold control characters, are refused, and so is any path that an existing
// symlink would lead out of the root.
#include <string>

namespace kastrel::server {

struct TStoragePath {
    bool ok = false;
    std::string native; // the path on this machine, when ok
    std::string reason; // why it was refused, for the log, when not ok
};

class TStorageRoots {
public:
    // root: a native absolute folder. It is created when missing; throws std::runtime_error
    // naming it when it is not absolute or cannot be created.
    explicit TStorageRoots(std::string root);

    // path: UTF-8, in either form. One trailing separator is allowed ("D:\Courses\").
    TStoragePath Map(const std::string& path) const;
    const std::string& Root() const { return FRoot; }

private:
    std::string FRoot; // lexically normal, no trailing slash
};

} // namespace kastrel::server
