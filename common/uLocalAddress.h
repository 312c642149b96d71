#pragma once
// This PC's address as the storage server sees it: the name of the folder every course of this
// PC is filed under on the storage side, so it must differ from PC to PC and never be a
// loopback address when another one exists.
#include <functional>
#include <string>
#include <vector>

namespace kastrel {

struct TAdapterAddress {
    std::string Name; // the adapter ("eth0")
    std::string IP;   // one IPv4 address of it, dotted
    bool Up = false;
    bool Loopback = false;
};

// Every IPv4 address of every adapter, in the system's order. Throws std::system_error when the
// table cannot be read.
std::vector<TAdapterAddress> ReadAdapterTable();
// The first address of an adapter that is up and not loopback; else the first loopback
// address that is up; else empty.
std::string FirstAdapterIP(const std::vector<TAdapterAddress>& table);
// The source address of this PC's route to destination (dotted IPv4), found by connecting a UDP
// socket (no packet is sent); empty when destination is not an address or has no route.
std::string RouteSourceIP(const std::string& destination);
// True for 127.0.0.0/8 and "localhost" (any letter case).
bool IsLoopbackHost(const std::string& host);

class TLocalAddress {
public:
    using TTableFn = std::function<std::vector<TAdapterAddress>()>;
    using TRouteFn = std::function<std::string(const std::string&)>;
    // configured: [Upload] LocalIP, which when set is the answer to every question.
    explicit TLocalAddress(std::string configured = "", TTableFn table = ReadAdapterTable,
                           TRouteFn route = RouteSourceIP);

    // The address towards the storage host: the configured one; for a host on this PC's
    // loopback (or none) the first adapter address, so that a copy on the same PC is filed
    // under this PC's own name; else the route's source address, the address the host sees.
    std::string Towards(const std::string& storageHost) const;
    // Before any storage host is known: the configured address or the first adapter address.
    std::string Default() const;
    bool Configured() const { return !FConfigured.empty(); }

private:
    std::string FConfigured;
    TTableFn FTable;
    TRouteFn FRoute;
};

} // namespace kastrel
