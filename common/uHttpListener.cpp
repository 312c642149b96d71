/*
 * Turns the configured address and port into a bound, listening TCP socket, reporting a failure as
 * text, and words the log line from the same options plus the port really bound.
 */
#include "common/uHttpListener.h"

#include <cstring>

#include "common/platform/uNet.h"

namespace kastrel {

TSocket OpenHttpListener(const THttpServerOptions& options, int& port, std::string* error) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(options.port));
    // Only a numeric IPv4 address parses: "localhost" or "::1" ends here, before there is a socket
    // to close.
    if (::inet_pton(AF_INET, options.address.c_str(), &addr.sin_addr) != 1) {
        if (error) *error = "not an IPv4 address: " + options.address;
        return NO_SOCKET;
    }
    const std::string where = options.address + ":" + std::to_string(options.port);
    TSocket fd = OpenSocket(AF_INET, SOCK_STREAM, 0);
    // The chain stops at the first failing step, so the error read below is that step's; it is
    // read before CloseSocket, which could overwrite it.
    if (fd == NO_SOCKET || SetNonBlocking(fd) != 0 || SetListenAddressRule(fd) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        if (error) *error = "cannot listen on " + where + ": " + std::strerror(LastSocketError());
        if (fd != NO_SOCKET) CloseSocket(fd);
        return NO_SOCKET;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    port = options.port;
    // With options.port 0 the system picks the port at bind, and only the socket knows it.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) port = ntohs(bound.sin_port);
    return fd;
}

std::string ListeningLine(const THttpServerOptions& options, int port) {
    return options.name + ": listening on " + options.address + ":" + std::to_string(port) + ", at most " +
           std::to_string(options.maxConnections) + " connections, " + std::to_string(options.maxPerAddress) +
           " from one address, each request head within " + std::to_string(options.requestHeadSeconds) + " s";
}

} // namespace kastrel
