#pragma once
// A loopback port that was free a moment ago (TCP by default, or SOCK_DGRAM), for servers
// that take their port from a file. It is picked below the kernel's ephemeral range: a port
// from that range may be handed out as the source port of any outgoing connection of the
// parallel tests between this check and the server's bind (and servers binding 0.0.0.0
// collide with every address). Checked free on all addresses.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace kastrel::testing {

inline bool PortFreeOnAllAddresses(int port, int type) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
}

inline int FreeLoopbackPort(int type = SOCK_STREAM) {
    int ephemeralLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    const int low = 10000, high = ephemeralLow - 1;
    if (high > low + 1000) {
        static std::atomic<unsigned> serial{0};
        std::mt19937 rng(static_cast<unsigned>(::getpid()) * 7919u + ++serial * 104729u +
                         static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::uniform_int_distribution<int> pick(low, high);
        for (int i = 0; i < 200; ++i) {
            int p = pick(rng);
            if (PortFreeOnAllAddresses(p, type)) return p;
        }
    }
    // No room below the ephemeral range: let the kernel pick one.
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

} // namespace kastrel::testing
