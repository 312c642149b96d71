/*
 * Turns a text into a numeric IPv4 address, trying the cheap checks first: a literal is accepted
 * unchanged, unsuitable forms are refused with a reason, and only the rest goes to the resolver.
 * address is written only on success, why only on failure.
 */
#include "common/uBindAddress.h"

#include "common/platform/uNet.h"

namespace kastrel {

bool ResolveBindAddress(const std::string& text, std::string& address, std::string& why) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) == 1) {
        address = text;
        return true;
    }
    if (text.empty()) {
        why = "no address given";
        return false;
    }
    // Digits and dots that are no address (999.1.1.1) are a typo, not a host name to look up.
    if (text.find_first_not_of("0123456789.") == std::string::npos) {
        why = "not an IPv4 address";
        return false;
    }
    if (text.find(':') != std::string::npos) {
        why = "an IPv6 address; the ports listen on IPv4";
        return false;
    }
    // On Windows getaddrinfo works only after Winsock has been started.
    StartSockets();
    addrinfo hints{};
    // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid; the first result is
    // used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(text.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        why = std::string("not an IPv4 address, and the name does not resolve: ") + ::gai_strerror(rc);
        return false;
    }
    char buf[INET_ADDRSTRLEN] = {};
    const auto* sa = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    ::freeaddrinfo(found);
    address = buf;
    return true;
}

} // namespace kastrel
