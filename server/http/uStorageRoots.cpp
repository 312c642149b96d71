/*
 * Turns a path named by a peer into a native path under one root folder, or into a refusal with
 * its reason. Map first works on the text alone: it tells the path's form, splits it and checks
 * each component. Then ResolvesInside asks the file system whether existing symlinks keep the
 * target in the root. Folders that pass are cached with their device and inode under FCacheLock,
 * so the next path in the same folder can skip that walk.
 */
#include "server/http/uStorageRoots.h"

#include "common/uLog.h"
#include "common/uLogSummary.h"

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace kastrel::server {

namespace {

TStoragePath Refuse(std::string reason) {
    TStoragePath r;
    r.reason = std::move(reason);
    return r;
}

// Splits on the given separators; the leading separator of an absolute path and one
// trailing separator yield no component.
std::vector<std::string> Split(const std::string& rest, std::string_view seps) {
    std::vector<std::string> parts;
    std::string cur;
    for (char ch : rest) {
        if (seps.find(ch) != std::string_view::npos) {
            // Doubled separators leave empty parts: "/a//b" gives "", "a", "", "b". The first is
            // dropped below, and the middle one stays for CheckComponent to refuse.
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    parts.push_back(cur);
    if (!parts.empty() && parts.front().empty()) parts.erase(parts.begin());
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    return parts;
}

// Returns the reason for a refusal, or "" when the component is acceptable.
std::string CheckComponent(const std::string& c) {
    if (c.empty()) return "empty path component";
    if (c == "." || c == "..") return "\"" + c + "\" component";
    // The folder owners' fallback store (transfer/recv/uFolderOwners.h) is nobody's to name.
    if (::strcasecmp(c.c_str(), ".kastrel-owners") == 0) return "the reserved name .kastrel-owners";
    for (unsigned char ch : c)
        if (ch < 0x20 || ch == 0x7f) return "control character in path component";
    return "";
}

// Compares whole components, so /data2 is not inside /data; the root itself counts as inside. It
// looks at the text only, so symlinks must be resolved beforehand where they matter.
bool Inside(const fs::path& path, const fs::path& root) {
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

} // namespace

// Defined here because the header only declares TLogSummary, and unique_ptr needs the complete
// type to delete it.
TStorageRoots::~TStorageRoots() = default;

void TStorageRoots::LogRefusal(const std::string& key, const std::string& line) const {
    FRefusals->Report(key, line);
}

TStorageRoots::TStorageRoots(std::string root)
    : FRefusals(std::make_unique<TLogSummary>([](const std::string& line) { WriteLog(line); })) {
    fs::path p = fs::path(root).lexically_normal();
    if (!p.is_absolute()) throw std::runtime_error("storage root is not an absolute path: " + root);
    std::error_code ec;
    // The error is left unread because the is_directory test that follows decides, whether the
    // folder was just made or already there.
    fs::create_directories(p, ec);
    if (!fs::is_directory(p, ec)) throw std::runtime_error("storage root cannot be created: " + root);
    // lexically_normal keeps a trailing slash, which fs::path iterates as an empty last component.
    // Inside would then find no match for paths below the root.
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    FRoot = s;
    // Resolved paths need a resolved root to compare with: if /data links to /mnt/d, canonical
    // paths under it start with /mnt/d.
    FRealRoot = fs::canonical(FRoot, ec).string();
    if (ec) throw std::runtime_error("storage root cannot be resolved: " + root + ": " + ec.message());
}

namespace {
constexpr std::size_t MAX_CHECKED_FOLDERS = 16384;
}

bool TStorageRoots::CachedFolderStillValid(const std::string& folder) const {
    TFolderId id{};
    {
        // The lock covers only the lookup. The id is copied out so that a slow stat does not hold
        // up other threads.
        std::lock_guard<std::mutex> lk(FCacheLock);
        auto it = FCheckedFolders.find(folder);
        if (it == FCheckedFolders.end()) return false;
        id = it->second;
    }
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == id.dev &&
           st.st_ino == id.ino;
}

void TStorageRoots::RememberFolder(const std::string& folder, std::uint64_t dev, std::uint64_t ino) const {
    std::lock_guard<std::mutex> lk(FCacheLock);
    // A full cache is emptied as a whole; the only cost is that folders are walked again.
    if (FCheckedFolders.size() >= MAX_CHECKED_FOLDERS) FCheckedFolders.clear();
    FCheckedFolders[folder] = {dev, ino};
}

bool TStorageRoots::ResolvesInside(const std::string& target, std::string& reason) const {
    // The deepest part that exists, with every symlink resolved, must still be in the root;
    // what does not exist yet will be created as plain folders below it.
    std::error_code ec;
    fs::path existing = target;
    // symlink_status does not follow links, so a dangling symlink counts as existing. canonical
    // then fails on it and the path is refused, where exists on the path alone would have skipped
    // the link as missing.
    while (!fs::exists(fs::symlink_status(existing, ec))) {
        if (!existing.has_relative_path()) break;
        existing = existing.parent_path();
    }
    // Climbing above FRoot means the root itself was not found, for example because it was removed
    // after construction.
    if (!Inside(existing, fs::path(FRoot))) {
        reason = "storage root " + FRoot + " is not reachable";
        return false;
    }
    fs::path real = fs::canonical(existing, ec);
    if (ec) {
        reason = "cannot resolve " + existing.string() + ": " + ec.message();
        return false;
    }
    if (!Inside(real, fs::path(FRealRoot))) {
        reason = "leads through a symlink out of the storage root " + FRoot;
        return false;
    }
    return true;
}

TStoragePath TStorageRoots::Map(const std::string& path) const {
    if (path.empty()) return Refuse("empty path");
    fs::path target = FRoot;
    std::vector<std::string> parts;
    bool windows = path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
    if (windows) {
        // "D:" alone names the drive's folder and passes, but "D:file" is refused.
        if (path.size() > 2 && path[2] != '\\' && path[2] != '/') return Refuse("drive-relative path");
        // One case for the drive letter keeps "d:\a" and "D:\a" in the same folder: with root
        // /data both become /data/D/a.
        char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
        target /= std::string(1, drive);
        parts = Split(path.substr(2), "\\/");
    } else if (path.front() == '/') {
        // Only "/" separates here, so a backslash in a POSIX path is part of a name.
        parts = Split(path, "/");
    } else if (path.front() == '\\') {
        return Refuse("UNC or rootless Windows path");
    } else {
        return Refuse("relative path");
    }
    for (const auto& c : parts) {
        std::string why = CheckComponent(c);
        if (!why.empty()) return Refuse(why);
    }
    if (windows) {
        for (const auto& c : parts) target /= c;
    } else {
        fs::path p;
        for (const auto& c : parts) p /= c;
        p = "/" / p;
        // A comparison of text with the root as configured; symlinks are dealt with further down.
        if (!Inside(p, fs::path(FRoot))) return Refuse("outside the storage root " + FRoot);
        target = p;
    }
    const std::string native = target.string();
    const std::string folder = target.parent_path().string();
    // A folder checked before that still resolves to the same directory needs no new walk;
    // only the last part is looked at, and a symlink there gets the full check.
    bool checked = false;
    if (target.has_relative_path() && CachedFolderStillValid(folder)) {
        struct stat st {};
        // A plain entry or a name that does not exist yet passes. Any lstat error other than
        // ENOENT leads to the full check.
        checked = ::lstat(native.c_str(), &st) == 0 ? !S_ISLNK(st.st_mode) : errno == ENOENT;
    }
    if (!checked) {
        // Noted before the walk, so that a folder swapped while it runs is not cached as checked.
        struct stat before {};
        bool folderThere =
            target.has_relative_path() && ::stat(folder.c_str(), &before) == 0 && S_ISDIR(before.st_mode);
        std::string reason;
        if (!ResolvesInside(native, reason)) return Refuse(reason);
        // Remembered only when the folder is the same directory before and after the walk.
        struct stat after {};
        if (folderThere && ::stat(folder.c_str(), &after) == 0 && after.st_dev == before.st_dev &&
            after.st_ino == before.st_ino)
            RememberFolder(folder, after.st_dev, after.st_ino);
    }
    TStoragePath ok;
    ok.ok = true;
    ok.native = native;
    return ok;
}

} // namespace kastrel::server
