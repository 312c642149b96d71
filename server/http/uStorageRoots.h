#pragma once
// Where a path named by a peer (a transfer packet, an HTTP parameter) may land on this
// server: inside the storage root, or nowhere. A Windows-form path "X:\rest" lands at
// <root>/X/rest; a POSIX path must already lie inside the root. Components that are empty,
// "." or "..", or hold control characters, are refused, and so is any path that an existing
// symlink would lead out of the root.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kastrel {
class TLogSummary;
}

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
    ~TStorageRoots();

    // path: UTF-8, in either form. One trailing separator is allowed ("D:\Courses\").
    TStoragePath Map(const std::string& path) const;
    const std::string& Root() const { return FRoot; }
    // Writes a refused path's line: once per key (the command and the caller) and minute,
    // repeats summarised.
    void LogRefusal(const std::string& key, const std::string& line) const;

private:
    // The full check: the deepest existing part, every symlink resolved, lies in the root.
    bool ResolvesInside(const std::string& target, std::string& reason) const;
    bool CachedFolderStillValid(const std::string& folder) const;
    void RememberFolder(const std::string& folder, std::uint64_t dev, std::uint64_t ino) const;

    std::unique_ptr<TLogSummary> FRefusals;
    std::string FRoot;     // lexically normal, no trailing slash
    std::string FRealRoot; // the root with every symlink resolved, at construction
    // Folders that passed the full check, with the device and inode they resolved to. A
    // folder whose path now resolves to another directory (a symlink put in since, say) is
    // checked in full again; so many files in one folder cost one stat each, not a walk.
    struct TFolderId {
        std::uint64_t dev, ino;
    };
    mutable std::mutex FCacheLock;
    mutable std::unordered_map<std::string, TFolderId> FCheckedFolders;
};

} // namespace kastrel::server
