#include "common/platform/uFileTimes.h"

#include <cerrno>
#include <io.h>
#include <windows.h>

#include "common/platform/windows/uErrno.h"
#include "common/platform/windows/uWide.h"

namespace kastrel {

namespace {

// FILETIME counts 100 ns from 1601; the facility counts ns from 1970.
constexpr long long EPOCH_DIFF_100NS = 116444736000000000LL;

FILETIME FileTimeOf(long long ns) {
    long long ticks = ns / 100;
    if (ns % 100 < 0) --ticks; // toward the earlier tick, as the division of a time should
    ticks += EPOCH_DIFF_100NS;
    FILETIME t{};
    t.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
    t.dwHighDateTime = static_cast<DWORD>(static_cast<unsigned long long>(ticks) >> 32);
    return t;
}

// FILETIME's count, as the file information calls give it.
long long NsOf(const LARGE_INTEGER& t) {
    return (t.QuadPart - EPOCH_DIFF_100NS) * 100;
}

bool FactsOfHandle(HANDLE h, TFileFacts& facts) {
    // Not GetFileInformationByHandle: it asks for the volume's serial number too, which under
    // Wine is a round trip to the mount manager (about 0.4 ms, a millisecond a file sent).
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
        errno = ErrnoOf(::GetLastError());
        return false;
    }
    const DWORD type = ::GetFileType(h);
    facts.regular = type == FILE_TYPE_DISK && !standard.Directory &&
                    (basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    facts.folder = (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.size = standard.EndOfFile.QuadPart;
    facts.permissions = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    facts.accessNs = NsOf(basic.LastAccessTime);
    facts.modifiedNs = NsOf(basic.LastWriteTime);
    return true;
}

HANDLE HandleOf(int fd) {
    const intptr_t h = ::_get_osfhandle(fd);
    return h == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(h);
}

} // namespace

bool FileFactsOf(int fd, TFileFacts& facts) {
    const HANDLE h = HandleOf(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    return FactsOfHandle(h, facts);
}

bool PathFactsOf(const std::string& path, TFileFacts& facts, bool followLinks) {
    std::wstring name;
    try {
        name = Widen(path);
    } catch (const std::exception&) {
        errno = EINVAL;
        return false;
    }
    // Attributes only: asking never conflicts with another program's open file. Folders need
    // the backup flag to be opened at all.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (!followLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    const HANDLE h = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = ErrnoOf(::GetLastError());
        return false;
    }
    const bool ok = FactsOfHandle(h, facts);
    ::CloseHandle(h);
    return ok;
}

int SetFileTimes(int fd, long long accessNs, long long modifiedNs) {
    const HANDLE h = HandleOf(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    const FILETIME access = FileTimeOf(accessNs);
    const FILETIME modified = FileTimeOf(modifiedNs);
    if (::SetFileTime(h, nullptr, &access, &modified)) return 0;
    errno = ErrnoOf(::GetLastError());
    return -1;
}

} // namespace kastrel
