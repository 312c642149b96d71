// What both key stores share, the SQLite layout on Linux and the registry on Windows: key
// paths and the size text.
#include "transfer/send/uOneRegistry.h"

#include <charconv>
#include <stdexcept>

namespace kastrel::client {

// Components joined by one backslash, empty components dropped; empty when nothing is left.
std::string TOneRegistry::CanonicalKey(const std::string& key) {
    std::string out;
    std::string part;
    auto flush = [&] {
        if (part.empty()) return;
        if (!out.empty()) out += '\\';
        out += part;
        part.clear();
    };
    for (char c : key) {
        if (c == '\\')
            flush();
        else
            part += c;
    }
    flush();
    return out;
}

std::int64_t TOneRegistry::ParseFileSize(const std::string& text, const std::string& fileKey) {
    std::int64_t v = 0;
    const char* b = text.data();
    const char* e = b + text.size();
    if (b != e && *b == '+') ++b;
    auto [ptr, ec] = std::from_chars(b, e, v);
    if (text.empty() || ec != std::errc() || ptr != e)
        throw std::runtime_error("'" + text + "' is not a valid integer value (key store " + fileKey +
                                 "\\FileSize)");
    return v;
}

void TOneRegistry::WriteFileSize(const std::string& fileKey, std::int64_t size) {
    WriteFileSizes({{fileKey, size}});
}

} // namespace kastrel::client
