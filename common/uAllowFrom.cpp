/*
 * Parses a list of addresses and CIDR ranges once, in the constructor, and then checks senders
 * against it. Addresses are brought to one 16-byte form, so a single prefix comparison serves both
 * families. The first matching range admits the sender; an empty list admits nobody.
 */
#include "common/uAllowFrom.h"

#include <cstring>
#include <stdexcept>

#include "common/platform/uNet.h"

namespace kastrel {

namespace {

// Any address as 16 bytes: IPv4 becomes ::ffff:a.b.c.d so both families compare alike.
bool ToBytes(const std::string& text, unsigned char out[16], bool& isV4) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        std::memset(out, 0, 10);
        out[10] = out[11] = 0xff;
        std::memcpy(out + 12, &v4, 4);
        isV4 = true;
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::memcpy(out, &v6, 16);
        isV4 = false;
        return true;
    }
    return false;
}

} // namespace

TAllowList::TAllowList(const std::string& ranges) : FText(ranges) {
    size_t i = 0;
    while (i < ranges.size()) {
        size_t j = ranges.find_first_of(",; \t", i);
        std::string entry = ranges.substr(i, j == std::string::npos ? std::string::npos : j - i);
        i = j == std::string::npos ? ranges.size() : j + 1;
        if (entry.empty()) continue;
        std::string addr = entry;
        int bits = -1;
        size_t slash = entry.find('/');
        if (slash != std::string::npos) {
            addr = entry.substr(0, slash);
            char* end = nullptr;
            long b = std::strtol(entry.c_str() + slash + 1, &end, 10);
            if (*end != '\0' || end == entry.c_str() + slash + 1)
                throw std::invalid_argument("bad range " + entry);
            bits = static_cast<int>(b);
        }
        TRange r{};
        bool v4 = false;
        if (!ToBytes(addr, r.addr, v4))
            throw std::invalid_argument("AllowFrom: not an address or range: " + entry);
        int maxBits = v4 ? 32 : 128;
        // An entry without a slash still has -1 here and stands for one address.
        if (bits < 0) bits = maxBits;
        if (bits > maxBits) throw std::invalid_argument("AllowFrom: prefix too long: " + entry);
        r.bits = v4 ? bits + 96 : bits;
        FRanges.push_back(r);
    }
}

bool TAllowList::Allows(const std::string& address) const {
    unsigned char a[16];
    bool v4 = false;
    if (!ToBytes(address, a, v4)) return false;
    for (const auto& r : FRanges) {
        int full = r.bits / 8, rest = r.bits % 8;
        if (std::memcmp(a, r.addr, static_cast<size_t>(full)) != 0) continue;
        if (rest) {
            unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
            if ((a[full] & mask) != (r.addr[full] & mask)) continue;
        }
        return true;
    }
    return false;
}

} // namespace kastrel
