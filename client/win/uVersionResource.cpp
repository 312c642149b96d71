/*
 * Reads the fixed version block out of the running executable's own resource and prints its four
 * 16-bit parts; a failure at any step gives the same fallback text.
 */
#include "client/win/uVersionResource.h"

#include <windows.h>

#include <vector>

namespace kastrel::client {

std::string ResourceVersionText() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A result equal to the buffer size means the path was cut.
    if (n == 0 || n >= MAX_PATH) return "0.0.0.0";
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) return "0.0.0.0";
    std::vector<char> data(size);
    if (!GetFileVersionInfoW(path, 0, size, data.data())) return "0.0.0.0";
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // The root block's pointer leads into data, which must outlive info.
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info ||
        length < sizeof *info)
        return "0.0.0.0";
    return std::to_string(HIWORD(info->dwFileVersionMS)) + "." +
           std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(info->dwFileVersionLS)) + "." +
           std::to_string(LOWORD(info->dwFileVersionLS));
}

} // namespace kastrel::client
