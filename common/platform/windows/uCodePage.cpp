/*
 * Converts text between UTF-8 and a Windows code page, with UTF-16 as the step between, since the
 * system converts only to and from that. Both directions refuse text that does not convert
 * exactly, throwing instead of putting substitute characters in. Each conversion calls the system
 * twice, first to measure and then to fill.
 */
#include "common/uCodePage.h"

#include <stdexcept>
#include <windows.h>

#include "common/platform/windows/uWide.h"

namespace kastrel {

namespace {

// Zero is the ANSI code page (CP_ACP) to Windows but means UTF-8 here, so it has to be caught
// before a system call sees it.
bool IsUtf8(int codePage) {
    return codePage == 0 || codePage == CP_UTF8_DEFAULT;
}

std::string PageName(int codePage) {
    return "code page " + std::to_string(codePage);
}

void RequireValid(int codePage) {
    if (!::IsValidCodePage(static_cast<UINT>(codePage)))
        throw std::runtime_error("no conversion between UTF-8 and " + PageName(codePage));
}

} // namespace

bool CodePageKnown(int codePage) {
    return IsUtf8(codePage) || ::IsValidCodePage(static_cast<UINT>(codePage));
}

std::string Utf8ToCodePage(const std::string& utf8, int codePage) {
    // Empty text returns early because the system call fails on a length of zero, which would look
    // like a conversion error.
    if (IsUtf8(codePage) || utf8.empty()) return utf8;
    RequireValid(codePage);
    const std::wstring wide = Widen(utf8);
    const UINT page = static_cast<UINT>(codePage);
    BOOL lost = FALSE;
    // Without best-fit mapping a character the page lacks sets lost, where it could otherwise turn
    // silently into a similar one.
    const int n = ::WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, wide.data(),
                                        static_cast<int>(wide.size()), nullptr, 0, nullptr, &lost);
    if (n <= 0 || lost)
        throw std::runtime_error("text cannot be converted from UTF-8 to " + PageName(codePage));
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(page, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), out.data(),
                          n, nullptr, nullptr);
    return out;
}

std::string CodePageToUtf8(const std::string& bytes, int codePage) {
    if (IsUtf8(codePage) || bytes.empty()) return bytes;
    RequireValid(codePage);
    const UINT page = static_cast<UINT>(codePage);
    const int n = ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(),
                                        static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) throw std::runtime_error("text cannot be converted from " + PageName(codePage) + " to UTF-8");
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                          wide.data(), n);
    return Narrow(wide);
}

} // namespace kastrel
