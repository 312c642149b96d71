/*
 * Answers what a path names, whether it can be opened for reading, and whether its text has an
 * absolute Windows form. The first two ask the file system and return 0 or an errno value instead
 * of setting errno; the last looks at the characters only. PathReadable takes the kind that
 * PathKind reports.
 */
#include "common/platform/uPathAccess.h"

#include <cctype>
#include <cerrno>
#include <windows.h>

#include "common/platform/windows/uErrno.h"
#include "common/platform/windows/uWide.h"

namespace kastrel {

int PathKind(const std::string& path, TPathKind& kind) {
    std::wstring wide;
    try {
        wide = Widen(path);
    } catch (const std::exception&) {
        return EINVAL;
    }
    const DWORD a = ::GetFileAttributesW(wide.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return ErrnoOf(::GetLastError());
    // The folder bit is tested first, so it wins over the device bit. kind is left unchanged on
    // every error return.
    kind = (a & FILE_ATTRIBUTE_DIRECTORY) ? TPathKind::Folder
           : (a & FILE_ATTRIBUTE_DEVICE)  ? TPathKind::Other
                                          : TPathKind::File;
    return 0;
}

int PathReadable(const std::string& path, TPathKind kind) {
    const std::wstring wide = Widen(path);
    // A folder is tested by starting a listing, since opening it with CreateFileW would need the
    // backup flag.
    if (kind == TPathKind::Folder) {
        WIN32_FIND_DATAW found{};
        HANDLE h = ::FindFirstFileW((wide + L"\\*").c_str(), &found);
        if (h == INVALID_HANDLE_VALUE) return ErrnoOf(::GetLastError());
        ::FindClose(h);
        return 0;
    }
    // Sharing everything keeps this test open from failing just because another program has the
    // file open for writing, as long as that program shares reading.
    HANDLE h =
        ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ErrnoOf(::GetLastError());
    ::CloseHandle(h);
    return 0;
}

// "C:\data" and "C:/data" pass, as does "\\server\share"; "C:data", relative to the drive's
// current folder, and "\data" do not.
bool IsLocalAbsolutePath(const std::string& path) {
    const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                       path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    const bool unc = path.size() >= 3 && path[0] == '\\' && path[1] == '\\';
    return drive || unc;
}

} // namespace kastrel
