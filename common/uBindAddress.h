#pragma once
// The local address a server is told to listen on (--bind): an IPv4 address as it is, a host
// name resolved to its IPv4 address. Anything else is refused, never widened to all addresses.
#include <string>

namespace kastrel {

// True with the numeric address in address; false with the reason in why.
bool ResolveBindAddress(const std::string& text, std::string& address, std::string& why);

} // namespace kastrel
