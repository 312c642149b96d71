/*
 * Converts between UTF-8 and UTF-16 in two passes: the first call measures the output, the second
 * fills a string of exactly that size. Malformed input already fails the measuring pass and
 * throws.
 */
#include "common/platform/windows/uWide.h"

#include <stdexcept>
#include <windows.h>

namespace kastrel {

std::wstring Widen(const std::string& utf8) {
    // The API treats a zero length as an error, so without this line an empty text would be
    // reported as malformed.
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                        static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) throw std::runtime_error("text is not UTF-8");
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                          out.data(), n);
    return out;
}

std::string Narrow(const std::wstring& utf16) {
    if (utf16.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(),
                                        static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) throw std::runtime_error("text is not UTF-16");
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), static_cast<int>(utf16.size()),
                          out.data(), n, nullptr, nullptr);
    return out;
}

std::string SystemMessage(unsigned long code) {
    wchar_t* text = nullptr;
    // The system allocates the buffer, hence the pointer to a pointer and the LocalFree below.
    // IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are passed for them.
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // A code without a system text still gives something readable, such as "error 12345".
    std::wstring w = n && text ? std::wstring(text, n) : L"error " + std::to_wstring(code);
    if (text) ::LocalFree(text);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.'))
        w.pop_back();
    return Narrow(w);
}

} // namespace kastrel
