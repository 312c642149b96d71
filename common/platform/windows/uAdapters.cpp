/*
 * Lists the IPv4 unicast addresses of the machine's network adapters, one entry per address: an
 * adapter with two addresses appears twice, one with none not at all. The system's linked list
 * lies inside a single byte buffer, so the walk copies names and address texts out before that
 * buffer goes.
 */
#include <system_error>
#include <vector>

#include "common/platform/uNet.h"
#include "common/platform/windows/uWide.h"
#include "common/uLocalAddress.h"
// After the socket headers, which it needs.
#include <iphlpapi.h>

namespace kastrel {

std::vector<TAdapterAddress> ReadAdapterTable() {
    StartSockets();
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // When the buffer is too small the call stores the size it needs in size, and the next pass
    // grows to it. The table may grow again in between, hence the repeat; after four tries the
    // overflow error is thrown below.
    for (int tries = 0; rc == ERROR_BUFFER_OVERFLOW && tries < 4; ++tries) {
        buf.resize(size);
        rc = ::GetAdaptersAddresses(
            AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
            reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc != NO_ERROR)
        throw std::system_error(static_cast<int>(rc), std::system_category(), "GetAdaptersAddresses");
    std::vector<TAdapterAddress> out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        const std::string name = a->FriendlyName ? Narrow(a->FriendlyName) : std::string(a->AdapterName);
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN];
            auto* sin = reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr);
            if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
            out.push_back(
                {name, text, a->OperStatus == IfOperStatusUp, a->IfType == IF_TYPE_SOFTWARE_LOOPBACK});
        }
    }
    return out;
}

} // namespace kastrel
