/*
 * Picks one IPv4 address for this PC, trying the configured text, then the route to the storage
 * host, then the adapter table. TLocalAddress stores no result, so each call sees the network as
 * it is at that moment.
 */
#include "common/uLocalAddress.h"

#include <strings.h>

#include "common/platform/uNet.h"

namespace kastrel {

bool IsLoopbackHost(const std::string& host) {
    if (strcasecmp(host.c_str(), "localhost") == 0) return true;
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string FirstAdapterIP(const std::vector<TAdapterAddress>& table) {
    std::string loopback;
    for (const auto& a : table) {
        if (!a.Up) continue;
        // The address is tested as well as the flag, so a 127.x address on an ordinary adapter is
        // only a fallback.
        if (!a.Loopback && !IsLoopbackHost(a.IP)) return a.IP;
        if (loopback.empty()) loopback = a.IP;
    }
    return loopback;
}

std::string RouteSourceIP(const std::string& destination) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9); // any port: a UDP connect only picks the route
    if (::inet_pton(AF_INET, destination.c_str(), &to.sin_addr) != 1) return "";
    const TSocket fd = OpenSocket(AF_INET, SOCK_DGRAM, 0);
    if (fd == NO_SOCKET) return "";
    std::string out;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    char buf[INET_ADDRSTRLEN];
    // After connect the socket's own name holds the source address the system chose.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &len) == 0 && from.sin_addr.s_addr != 0 &&
        ::inet_ntop(AF_INET, &from.sin_addr, buf, sizeof buf))
        out = buf;
    CloseSocket(fd);
    return out;
}

TLocalAddress::TLocalAddress(std::string configured, TTableFn table, TRouteFn route)
    : FConfigured(std::move(configured)), FTable(std::move(table)), FRoute(std::move(route)) {}

std::string TLocalAddress::Default() const {
    if (!FConfigured.empty()) return FConfigured;
    try {
        return FirstAdapterIP(FTable());
    } catch (const std::exception&) {
        return "";
    }
}

std::string TLocalAddress::Towards(const std::string& storageHost) const {
    if (!FConfigured.empty()) return FConfigured;
    // A storage host given by name gets nothing from RouteSourceIP and falls through to Default.
    if (!storageHost.empty() && !IsLoopbackHost(storageHost)) {
        std::string source = FRoute(storageHost);
        if (!source.empty()) return source;
    }
    return Default();
}

} // namespace kastrel
