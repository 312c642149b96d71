// Key paths as both stores name them: the SQLite layout on Linux and the registry on Windows.
#include "transfer/send/uOneRegistry.h"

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

} // namespace kastrel::client
