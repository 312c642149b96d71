#pragma once
// Descriptor file I/O by UTF-8 path. Descriptors are binary and never inherited by the
// programs this one starts (O_CLOEXEC; on Windows _O_BINARY | _O_NOINHERIT, opened by the
// UTF-16 name). Failures return -1 with errno set, as the system calls do.
#include <cstddef>
#include <string>

namespace kastrel {

enum class TFileMode {
    Read,         // an existing file, to read
    ReadNoFollow, // the same, refusing a symbolic link (Windows: any reparse point) as the name
    Write,        // created when missing, kept when present
    Replace,      // created when missing, emptied when present
    Append,       // created when missing, every write at its end
};
int OpenFile(const std::string& path, TFileMode mode, unsigned permissions = 0644);
long long ReadFd(int fd, void* buf, std::size_t n);        // retried on EINTR; 0 at the end
long long WriteFd(int fd, const void* buf, std::size_t n); // retried on EINTR; may be short
long long SeekFd(int fd, long long offset);                // from the start: the new offset or -1
int TruncateFd(int fd, long long size);
int SyncFd(int fd);
int CloseFd(int fd);
// The size of the regular file behind fd; -1 with errno EINVAL when it is no regular file.
long long RegularFileSize(int fd);
// Reads n bytes at offset (Linux: the descriptor's offset stays; Windows: it moves); retried
// on EINTR; 0 at the end.
long long ReadFdAt(int fd, void* buf, std::size_t n, long long offset);
// The size and the last modification (seconds since 1970) of the regular file behind fd;
// false with errno EINVAL when it is no regular file.
bool RegularFileStamp(int fd, long long& size, long long& modified);
// A hint that fd is read from offset to its end once.
void AdviseSequential(int fd, long long offset);
// Makes a folder's entries durable, so that a rename in it survives a crash (Windows journals
// them in the file system: nothing to do).
void SyncFolder(const std::string& dir);
int RemoveFile(const std::string& path);
// Moves from to to, replacing a file already there.
int RenameReplacing(const std::string& from, const std::string& to);

} // namespace kastrel
