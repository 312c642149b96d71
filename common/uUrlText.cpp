/*
 * Turns URL query text into decoded pairs in two steps: ParseQueryText splits at "&" and "=", then
 * DecodeUrlText decodes each piece. Splitting first keeps an encoded "%26" or "%3D" as data within
 * its piece.
 */
#include "common/uUrlText.h"

namespace kastrel {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string DecodeUrlText(const std::string& s, bool plusIsBlank) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size()) {
            int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%4A" gives 4 * 16 + 10 = 74, the letter J. The byte is not looked at again, so
                // "%2B" stays a plus and "%2541" becomes "%41".
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plusIsBlank && c == '+' ? ' ' : c);
    }
    return out;
}

THttpPairs ParseQueryText(const std::string& query) {
    THttpPairs out;
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos) end = query.size();
        std::string item = query.substr(pos, end - pos);
        if (!item.empty()) {
            size_t eq = item.find('=');
            // Only the first "=" divides: "a=b=c" is "a" with "b=c".
            if (eq == std::string::npos)
                out.emplace_back(DecodeUrlText(item, true), "");
            else
                out.emplace_back(DecodeUrlText(item.substr(0, eq), true),
                                 DecodeUrlText(item.substr(eq + 1), true));
        }
        pos = end + 1;
    }
    return out;
}

} // namespace kastrel
