/*
 * Lists the IPv4 addresses of the machine's network adapters with their up and loopback flags, one
 * entry per address, so an adapter with two addresses appears twice.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>

#include "common/uLocalAddress.h"

namespace kastrel {

std::vector<TAdapterAddress> ReadAdapterTable() {
    ifaddrs* ifs = nullptr;
    if (::getifaddrs(&ifs) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
    std::vector<TAdapterAddress> out;
    for (ifaddrs* p = ifs; p; p = p->ifa_next) {
        // An adapter without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
        char buf[INET_ADDRSTRLEN];
        auto* sin = reinterpret_cast<sockaddr_in*>(p->ifa_addr);
        if (!::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) continue;
        out.push_back({p->ifa_name ? p->ifa_name : "", buf, (p->ifa_flags & IFF_UP) != 0,
                       (p->ifa_flags & IFF_LOOPBACK) != 0});
    }
    ::freeifaddrs(ifs);
    return out;
}

} // namespace kastrel
