#include "common/uFileUtil.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/platform/uFileIo.h"
#include "common/platform/uPath.h"
#include "common/platform/uSystem.h"

namespace kastrel {

namespace {
[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path);
}
} // namespace

void WriteFileAtomic(const std::string& path, const std::string& data) {
    const std::filesystem::path p = PathOf(path);
    // Unique per call, so two threads replacing the same file never share a temporary.
    static std::atomic<unsigned> serial{0};
    std::string tmp = path + ".tmp" + std::to_string(ProcessId()) + "-" + std::to_string(++serial);
    int fd = OpenFile(tmp, TFileMode::Replace);
    if (fd < 0) Fail("cannot create", tmp);
    size_t done = 0;
    while (done < data.size()) {
        long long n = WriteFd(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            int e = errno;
            CloseFd(fd);
            RemoveFile(tmp);
            errno = e;
            Fail("cannot write", tmp);
        }
        done += static_cast<size_t>(n);
    }
    if (SyncFd(fd) != 0 || CloseFd(fd) != 0) {
        int e = errno;
        RemoveFile(tmp);
        errno = e;
        Fail("cannot flush", tmp);
    }
    if (RenameReplacing(tmp, path) != 0) {
        int e = errno;
        RemoveFile(tmp);
        errno = e;
        Fail("cannot replace", path);
    }
    SyncFolder(p.parent_path().empty() ? "." : Utf8Of(p.parent_path()));
}

std::string ReadFile(const std::string& path) {
    int fd = OpenFile(path, TFileMode::Read);
    if (fd < 0) Fail("cannot open", path);
    std::string out;
    char buf[65536];
    for (;;) {
        long long n = ReadFd(fd, buf, sizeof buf);
        if (n < 0) {
            int e = errno;
            CloseFd(fd);
            errno = e;
            Fail("cannot read", path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    CloseFd(fd);
    return out;
}

} // namespace kastrel
