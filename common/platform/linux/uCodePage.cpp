/*
 * Converts text between UTF-8 and a numbered code page through iconv. Both public functions turn
 * the number into an iconv name and share one conversion loop.
 */
#include "common/uCodePage.h"

#include <cerrno>
#include <iconv.h>
#include <stdexcept>

namespace kastrel {

namespace {

// The iconv name of a code page ("UTF-8", "GBK", "CP1252", ...).
std::string CodePageName(int codePage) {
    switch (codePage) {
    case 0:
    case CP_UTF8_DEFAULT:
        return "UTF-8";
    case 936:
        return "GBK";
    case 950:
        return "BIG5";
    default:
        return "CP" + std::to_string(codePage);
    }
}

std::string Convert(const std::string& in, const std::string& from, const std::string& to) {
    // Equal names return the bytes unchecked, and empty text returns before the code page is even
    // looked up.
    if (from == to || in.empty()) return in;
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("no conversion from " + from + " to " + to);
    std::string out;
    // Room for four bytes per input byte and a little more: 10 bytes get 48.
    out.resize(in.size() * 4 + 8);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    while (srcLeft > 0) {
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) {
            if (errno == E2BIG) {
                // Resizing may move the buffer, so dst is worked out again from the bytes already
                // written; src stays where iconv stopped.
                size_t used = out.size() - dstLeft;
                out.resize(out.size() * 2);
                dst = out.data() + used;
                dstLeft = out.size() - used;
                continue;
            }
            // Any other error, such as an invalid or cut character, ends the whole conversion.
            iconv_close(cd);
            throw std::runtime_error("text cannot be converted from " + from + " to " + to);
        }
    }
    out.resize(out.size() - dstLeft);
    iconv_close(cd);
    return out;
}

} // namespace

std::string Utf8ToCodePage(const std::string& utf8, int codePage) {
    return Convert(utf8, "UTF-8", CodePageName(codePage));
}

std::string CodePageToUtf8(const std::string& bytes, int codePage) {
    return Convert(bytes, CodePageName(codePage), "UTF-8");
}

} // namespace kastrel
