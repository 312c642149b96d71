#pragma once
// A loopback port that was free a moment ago (TCP by default, or SOCK_DGRAM), for servers
// that take their port from a file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kastrel::testing {

// address: INADDR_ANY for a port free on every local address (servers that listen on all).
inline int FreeLoopbackPort(int type = SOCK_STREAM, in_addr_t address = INADDR_LOOPBACK) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

} // namespace kastrel::testing
