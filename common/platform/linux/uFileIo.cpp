/*
 * Thin file calls over descriptors, with failures reported through errno. Reads and writes are
 * repeated when a signal interrupts them, but they may still transfer less than asked, so callers
 * have to loop for the rest.
 */
#include "common/platform/uFileIo.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kastrel {

int OpenFile(const std::string& path, TFileMode mode, unsigned permissions) {
    int flags = O_CLOEXEC;
    switch (mode) {
    case TFileMode::Read:
        flags |= O_RDONLY;
        break;
    case TFileMode::ReadNoFollow:
        // Opening fails when the last part of the path is a symbolic link; links in the folders
        // before it are still followed.
        flags |= O_RDONLY | O_NOFOLLOW;
        break;
    case TFileMode::Write:
        // Existing content is kept: writing 3 bytes over a 10-byte file leaves the last 7 in
        // place.
        flags |= O_WRONLY | O_CREAT;
        break;
    case TFileMode::Replace:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case TFileMode::Append:
        flags |= O_WRONLY | O_CREAT | O_APPEND;
        break;
    }
    // The permissions matter only when the file is created, and the umask is taken off them.
    return ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
}

long long ReadFd(int fd, void* buf, std::size_t n) {
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

long long WriteFd(int fd, const void* buf, std::size_t n) {
    for (;;) {
        ssize_t r = ::write(fd, buf, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

long long SeekFd(int fd, long long offset) {
    return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
}

int TruncateFd(int fd, long long size) {
    return ::ftruncate(fd, static_cast<off_t>(size));
}

int SyncFd(int fd) {
    return ::fsync(fd);
}

int CloseFd(int fd) {
    // Not repeated after a signal: Linux has released the number by then, and another thread may
    // already have it again.
    return ::close(fd);
}

long long RegularFileSize(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        // fstat succeeded here, so errno is set by hand to give the caller a reason for the -1.
        errno = EINVAL;
        return -1;
    }
    return static_cast<long long>(st.st_size);
}

long long ReadFdAt(int fd, void* buf, std::size_t n, long long offset) {
    for (;;) {
        // pread leaves the descriptor's position alone, so it does not disturb ReadFd on the same
        // descriptor.
        ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
        if (r >= 0 || errno != EINTR) return r;
    }
}

bool RegularFileStamp(int fd, long long& size, long long& modified) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    size = static_cast<long long>(st.st_size);
    // Whole seconds only: two changes within one second give the same stamp when the size is
    // equal.
    modified = static_cast<long long>(st.st_mtime);
    return true;
}

void AdviseSequential(int fd, long long offset) {
    ::posix_fadvise(fd, static_cast<off_t>(offset), 0, POSIX_FADV_SEQUENTIAL);
}

void SyncFolder(const std::string& dir) {
    // A new or renamed entry survives a power loss only once its folder is synced too. This is
    // done as far as possible, and failures are not reported.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

int RemoveFile(const std::string& path) {
    return ::unlink(path.c_str());
}

int RenameReplacing(const std::string& from, const std::string& to) {
    // An existing target is replaced in one step; both names must be on the same file system.
    return std::rename(from.c_str(), to.c_str());
}

} // namespace kastrel
