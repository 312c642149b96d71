#pragma once
// Request targets for the HTTP fuzz targets: "/Document?name=value&..." decoded as the
// server does (percent escapes, "+" as a blank), so an input reaches the answer functions in
// the form a real request has there.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kastrel::fuzz {

inline int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline std::string Decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
            out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

struct TTarget {
    std::string document; // decoded
    std::string rawQuery;
    std::vector<std::pair<std::string, std::string>> params;
};

inline TTarget SplitTarget(const std::string& target) {
    TTarget t;
    const std::size_t q = target.find('?');
    t.document = Decode(target.substr(0, q));
    if (q == std::string::npos) return t;
    t.rawQuery = target.substr(q + 1);
    std::size_t pos = 0;
    while (pos <= t.rawQuery.size()) {
        std::size_t end = t.rawQuery.find('&', pos);
        if (end == std::string::npos) end = t.rawQuery.size();
        const std::string item = t.rawQuery.substr(pos, end - pos);
        const std::size_t eq = item.find('=');
        if (!item.empty())
            t.params.emplace_back(Decode(item.substr(0, eq)),
                                  eq == std::string::npos ? "" : Decode(item.substr(eq + 1)));
        pos = end + 1;
    }
    return t;
}

} // namespace kastrel::fuzz
