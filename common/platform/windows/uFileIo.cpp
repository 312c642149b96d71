/*
 * Gives file access on Windows the manner of the POSIX calls: C runtime descriptors, -1 or false
 * on failure, and the reason in errno. Paths come in as UTF-8 and are widened first; a path that
 * cannot be widened ends as EINVAL, not as an exception. Removing and replacing go further and
 * clear a read-only attribute that stands in the way.
 */
#include "common/platform/uFileIo.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "common/platform/windows/uErrno.h"
#include "common/platform/windows/uWide.h"

namespace kastrel {

int OpenFile(const std::string& path, TFileMode mode, unsigned permissions) {
    std::wstring name;
    try {
        name = Widen(path);
    } catch (const std::exception&) {
        errno = EINVAL;
        return -1;
    }
    // Binary mode keeps the bytes as they are; text mode would turn "\n" into "\r\n" on writing
    // and take Ctrl+Z as the end on reading.
    int flags = _O_BINARY | _O_NOINHERIT;
    switch (mode) {
    case TFileMode::Read:
        flags |= _O_RDONLY;
        break;
    case TFileMode::ReadNoFollow: {
        // A link or other reparse point gives ELOOP, as open(2) does with O_NOFOLLOW. When the
        // attributes cannot be read, the open below reports why.
        const DWORD attrs = ::GetFileAttributesW(name.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
            errno = ELOOP;
            return -1;
        }
        flags |= _O_RDONLY;
        break;
    }
    // Keeps the existing content, unlike Replace: writing 3 bytes over a 10-byte file leaves it 10
    // bytes long.
    case TFileMode::Write:
        flags |= _O_WRONLY | _O_CREAT;
        break;
    case TFileMode::Replace:
        flags |= _O_WRONLY | _O_CREAT | _O_TRUNC;
        break;
    case TFileMode::Append:
        flags |= _O_WRONLY | _O_CREAT | _O_APPEND;
        break;
    }
    // Only the owner's write bit has a meaning here: without it the file is read-only.
    const int pmode = (permissions & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
    return ::_wopen(name.c_str(), flags, pmode);
}

long long ReadFd(int fd, void* buf, std::size_t n) {
    // The runtime takes at most INT_MAX bytes in one call, so a larger request is cut and the
    // count returned is short; callers have to loop.
    return ::_read(fd, buf, static_cast<unsigned>(n > INT_MAX ? INT_MAX : n));
}

long long WriteFd(int fd, const void* buf, std::size_t n) {
    return ::_write(fd, buf, static_cast<unsigned>(n > INT_MAX ? INT_MAX : n));
}

long long SeekFd(int fd, long long offset) {
    return ::_lseeki64(fd, offset, SEEK_SET);
}

int TruncateFd(int fd, long long size) {
    // _chsize_s returns its error code, not -1, so the code is passed on through errno.
    const errno_t e = ::_chsize_s(fd, size);
    if (e == 0) return 0;
    errno = e;
    return -1;
}

int SyncFd(int fd) {
    return ::_commit(fd);
}

int CloseFd(int fd) {
    return ::_close(fd);
}

long long RegularFileSize(int fd) {
    struct _stat64 st {};
    if (::_fstat64(fd, &st) != 0) return -1;
    // Folders, pipes and devices are refused, as their size says nothing about what can be read.
    if ((st.st_mode & _S_IFMT) != _S_IFREG) {
        errno = EINVAL;
        return -1;
    }
    return st.st_size;
}

long long ReadFdAt(int fd, void* buf, std::size_t n, long long offset) {
    // This moves the descriptor's own position: reading 10 bytes at offset 100 leaves it at 110,
    // where a following ReadFd goes on.
    if (::_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
    return ::_read(fd, buf, static_cast<unsigned>(n > INT_MAX ? INT_MAX : n));
}

bool RegularFileStamp(int fd, long long& size, long long& modified) {
    struct _stat64 st {};
    if (::_fstat64(fd, &st) != 0) return false;
    // On each failure size and modified keep the values the caller had in them.
    if ((st.st_mode & _S_IFMT) != _S_IFREG) {
        errno = EINVAL;
        return false;
    }
    size = st.st_size;
    modified = st.st_mtime;
    return true;
}

// Does nothing here; it exists so that shared callers need no system check.
void AdviseSequential(int, long long) {}

void SyncFolder(const std::string&) {}

int RemoveFile(const std::string& path) {
    try {
        const std::wstring name = Widen(path);
        if (::_wunlink(name.c_str()) == 0) return 0;
        // A read-only file is removed as on Linux, where only the folder's rights count.
        const int error = errno;
        const DWORD attrs = ::GetFileAttributesW(name.c_str());
        // A folder also fails with EACCES, hence the directory test: its attributes must not be
        // touched.
        if (error == EACCES && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
            !(attrs & FILE_ATTRIBUTE_DIRECTORY) &&
            ::SetFileAttributesW(name.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
            if (::_wunlink(name.c_str()) == 0) return 0;
            // The second error is saved before the attributes are put back, so that the caller
            // sees why the removal failed.
            const int again = errno;
            ::SetFileAttributesW(name.c_str(), attrs);
            errno = again;
            return -1;
        }
        errno = error;
        return -1;
    } catch (const std::exception&) {
        errno = EINVAL;
        return -1;
    }
}

int RenameReplacing(const std::string& from, const std::string& to) {
    try {
        const std::wstring source = Widen(from), target = Widen(to);
        // Copying is not allowed by these flags, so a target on another volume fails and reaches
        // the caller as EXDEV. Write-through makes the call return only once the move is on the
        // disk.
        if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return 0;
        // Taken at once, since the attribute call below may overwrite the last error.
        DWORD error = ::GetLastError();
        // A read-only file is replaced as on Linux, where only the folder's rights count.
        const DWORD attrs = ::GetFileAttributesW(target.c_str());
        if (error == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
            (attrs & FILE_ATTRIBUTE_READONLY) && !(attrs & FILE_ATTRIBUTE_DIRECTORY) &&
            ::SetFileAttributesW(target.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
            if (::MoveFileExW(source.c_str(), target.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                return 0;
            // The retry's error replaces the first one, and the target, still in place, gets its
            // read-only attribute back.
            error = ::GetLastError();
            ::SetFileAttributesW(target.c_str(), attrs);
        }
        errno = ErrnoOf(error);
    } catch (const std::exception&) {
        errno = EINVAL;
    }
    return -1;
}

} // namespace kastrel
