/*
 * Tests by doing: a probe file is created and removed in a folder, and an existing file is opened
 * for appending. The two other checks hand over to FolderUnusable, so a folder is judged the same
 * way through each of them. Failures travel as text built from the path and the system's error
 * code, and an empty string means success.
 */
#include "common/uStartChecks.h"

#include "common/platform/uFileIo.h"
#include "common/platform/uFileTimes.h"
#include "common/platform/uPath.h"
#include "common/platform/uTempFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kastrel {

namespace {
std::string Failed(const std::string& path, int code) {
    return path + ": " + std::strerror(code);
}

// "/a/b/" and "/a/b" name one folder; the lines show the second.
std::string Plain(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}
} // namespace

std::string FolderUnusable(const std::string& folder) {
    const std::string dir = Plain(folder);
    TFileFacts facts;
    if (!PathFactsOf(dir, facts)) return Failed(dir, errno);
    if (!facts.folder) return Failed(dir, ENOTDIR);
    std::string probe = dir;
    // Plain keeps a lone "/", so the separator is added only when missing: "/a" gives
    // "/a/.write-check.XXXXXX", "/" gives "/.write-check.XXXXXX".
    if (probe.empty() || probe.back() != '/') probe += '/';
    probe += ".write-check.XXXXXX";
    int fd = CreateUniqueFile(probe);
    if (fd < 0) return Failed(dir, errno);
    CloseFd(fd);
    RemoveFile(probe);
    return "";
}

std::string FolderUnusableAfterCreate(const std::string& folder) {
    const std::string dir = Plain(folder);
    std::error_code ec;
    std::filesystem::create_directories(PathOf(dir), ec);
    TFileFacts facts;
    // A creation error counts only if the path cannot be looked up either; otherwise
    // FolderUnusable decides, with ENOTDIR for a plain file.
    if (ec && !PathFactsOf(dir, facts)) return Failed(dir, ec.value());
    return FolderUnusable(dir);
}

std::string FileUnwritable(const std::string& path) {
    TFileFacts facts;
    if (!PathFactsOf(path, facts)) {
        if (errno != ENOENT) return Failed(path, errno);
        std::string folder = Utf8Of(PathOf(path).parent_path());
        // A bare file name has no parent path, so the current folder is checked.
        std::string why = FolderUnusable(folder.empty() ? "." : folder);
        return why.empty() ? "" : path + ": cannot be created in " + why;
    }
    if (facts.folder) return Failed(path, EISDIR);
    int fd = OpenFile(path, TFileMode::Append); // it exists: nothing is created
    if (fd < 0) return Failed(path, errno);
    CloseFd(fd);
    // The files are replaced whole (temporary file, rename): the folder must take new files too.
    std::string folder = Utf8Of(PathOf(path).parent_path());
    std::string why = FolderUnusable(folder.empty() ? "." : folder);
    return why.empty() ? "" : path + ": cannot be replaced in " + why;
}

} // namespace kastrel
