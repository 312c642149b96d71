#include "common/uStartChecks.h"

#include "common/platform/uFileIo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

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
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Failed(dir, errno);
    if (!S_ISDIR(st.st_mode)) return Failed(dir, ENOTDIR);
    std::string probe = dir;
    if (probe.empty() || probe.back() != '/') probe += '/';
    probe += ".write-check.XXXXXX";
    int fd = ::mkstemp(probe.data());
    if (fd < 0) return Failed(dir, errno);
    ::close(fd);
    ::unlink(probe.c_str());
    return "";
}

std::string FolderUnusableAfterCreate(const std::string& folder) {
    const std::string dir = Plain(folder);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    struct stat st {};
    if (ec && ::stat(dir.c_str(), &st) != 0) return Failed(dir, ec.value());
    return FolderUnusable(dir);
}

std::string FileUnwritable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return Failed(path, errno);
        std::string folder = std::filesystem::path(path).parent_path().string();
        std::string why = FolderUnusable(folder.empty() ? "." : folder);
        return why.empty() ? "" : path + ": cannot be created in " + why;
    }
    if (S_ISDIR(st.st_mode)) return Failed(path, EISDIR);
    int fd = OpenFile(path, TFileMode::Append); // it exists: nothing is created
    if (fd < 0) return Failed(path, errno);
    CloseFd(fd);
    // The files are replaced whole (temporary file, rename): the folder must take new files too.
    std::string folder = std::filesystem::path(path).parent_path().string();
    std::string why = FolderUnusable(folder.empty() ? "." : folder);
    return why.empty() ? "" : path + ": cannot be replaced in " + why;
}

} // namespace kastrel
