#pragma once
// What a file is, its size and times, read and set by descriptor or by UTF-8 path (Windows:
// the UTF-16 name and the file's own handle). Times are nanoseconds since 1970 (Windows keeps
// them to 100 ns).
#include <string>

namespace kastrel {

struct TFileFacts {
    bool regular = false; // a regular file (not a folder, a device, or, unless followed, a link)
    bool folder = false;
    long long size = 0;
    // The permission bits (Windows: 0444 for a read-only file, else 0666).
    unsigned permissions = 0;
    long long accessNs = 0;
    long long modifiedNs = 0;
};

// False with errno set when the file cannot be asked.
bool FileFactsOf(int fd, TFileFacts& facts);
// followLinks false: a symbolic link (Windows: any reparse point) is asked about itself, and
// so is never regular.
bool PathFactsOf(const std::string& path, TFileFacts& facts, bool followLinks = true);
// Sets the file's last access and modification times; 0, or -1 with errno set.
int SetFileTimes(int fd, long long accessNs, long long modifiedNs);

} // namespace kastrel
