#pragma once
// A loopback port that was free a moment ago (TCP by default, or SOCK_DGRAM), for servers
// that take their port from a file. It is drawn at random below the kernel's ephemeral range
// (32768 and up), so the source port of some test's outgoing connection can never take it,
// and tests running at once rarely draw the same one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace kastrel::testing {

// address: INADDR_ANY for a port free on every local address (servers that listen on all).
inline int FreeLoopbackPort(int type = SOCK_STREAM, in_addr_t address = INADDR_LOOPBACK) {
    static thread_local std::mt19937 gen(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int port = pick(gen);
        int fd = ::socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return port;
    }
    return 0;
}

} // namespace kastrel::testing
