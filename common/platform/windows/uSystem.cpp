/*
 * Answers questions about the process, its user and its disks, and writes raw text to standard
 * error or the debugger. Paths and names pass through Widen and Narrow, which throw on malformed
 * text, while debug output does its own lenient conversion.
 */
#include "common/platform/uSystem.h"

#include <io.h>
#include <vector>
#include <windows.h>

#include "common/platform/windows/uWide.h"

namespace kastrel {

std::string ExecutablePath() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A path that does not fit fills the buffer and returns its full size, so only a strictly
        // smaller n proves the path whole; otherwise the buffer doubles and the call repeats.
        if (n < buf.size()) return Narrow(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
}

bool VolumeSpace(const std::string& root, unsigned long long& freeBytes, unsigned long long& totalBytes) {
    ULARGE_INTEGER avail{}, total{};
    const std::wstring target = root.empty() ? L"." : Widen(root);
    if (!::GetDiskFreeSpaceExW(target.c_str(), &avail, &total, nullptr)) return false;
    freeBytes = avail.QuadPart;
    totalBytes = total.QuadPart;
    return true;
}

long ProcessId() {
    return static_cast<long>(::GetCurrentProcessId());
}

void WriteStandardError(const std::string& bytes) {
    (void)!::_write(2, bytes.data(), static_cast<unsigned>(bytes.size()));
}

void WriteDebugOutput(const std::string& text) {
    // Bytes that are not UTF-8 become U+FFFD rather than an exception: a trace never throws.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    ::OutputDebugStringW(wide.c_str());
}

std::string UserLocaleName() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    const int n = ::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
    // n counts the terminating null: "en-US" gives 6, and five characters are kept. A failure
    // gives 0.
    return n > 1 ? Narrow(std::wstring(name, static_cast<size_t>(n - 1))) : std::string();
}

bool StderrIsJournal() {
    return false;
}

} // namespace kastrel
