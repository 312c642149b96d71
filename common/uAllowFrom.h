#pragma once
// Sender allow-list of the command channels and the transfer port: addresses or CIDR
// ranges, IPv4 and IPv6, separated by commas, semicolons or blanks.
#include <string>
#include <vector>

namespace kastrel {

constexpr const char* DEFAULT_ALLOW_FROM =
    "127.0.0.0/8,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,fe80::/10";

class TAllowList {
public:
    // Throws std::invalid_argument naming the entry that is neither an address nor a range.
    explicit TAllowList(const std::string& ranges = DEFAULT_ALLOW_FROM);
    bool Allows(const std::string& address) const; // an unparsable address is refused
    const std::string& Text() const { return FText; }

private:
    struct TRange {
        unsigned char addr[16];
        int bits; // prefix length over the 16-byte (IPv4-mapped) form
    };
    std::string FText;
    std::vector<TRange> FRanges;
};

} // namespace kastrel
