#pragma once
// Raw HTTP peers for server tests: a request sent byte for byte from a chosen loopback address,
// and crowds of idle or trickling connections spread over 127.0.0.2 and up (so that a limit per
// address does not refuse them all; the honest client keeps 127.0.0.1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/uPlatform.h"

namespace kastrel::testing {

// A connected TCP socket from the address from to 127.0.0.1:port, or -1.
inline int ConnectFrom(const std::string& from, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The local port comes from the ephemeral range that other tests take free ports from:
    // with SO_REUSEADDR it does not stop their listeners from binding it while we hold it.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes, the bound passes, or the body of the Content-Length has
// arrived. Returns what came.
inline std::string ReadAnswer(int fd, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + bound;
    char buf[4096];
    for (;;) {
        size_t head = got.find("\r\n\r\n");
        if (head != std::string::npos) {
            size_t cl = got.find("Content-Length: ");
            if (cl != std::string::npos && cl < head) {
                size_t len = std::stoul(got.substr(cl + 16));
                if (got.size() >= head + 4 + len) return got;
            }
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return got;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

// Sends request whole and returns the answer ("" when the connection was refused or closed).
inline std::string Exchange(int port, const std::string& request, const std::string& from = "127.0.0.1") {
    int fd = ConnectFrom(from, port);
    if (fd < 0) return "";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got = ReadAnswer(fd);
    ::close(fd);
    return got;
}

inline std::string Get(int port, const std::string& target, const std::string& from = "127.0.0.1") {
    return Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", from);
}

// True when the server closed (or reset) fd within the bound, without an answer.
inline bool ClosedByPeer(int fd, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
}

// The descriptor table must hold both ends of a crowd: the programs' own raise.
using kastrel::RaiseDescriptorLimit;

// The resident size of this process in KiB.
inline long ResidentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Connections that send nothing (idle) or half a request and then one byte now and then
// (trickling), perAddress of them on each address from 127.0.0.2 up.
class TCrowd {
public:
    TCrowd(int port, int idle, int trickling, int perAddress = 50,
           std::chrono::milliseconds trickleEvery = std::chrono::milliseconds(300)) {
        int n = 0;
        auto from = [&] { return "127.0.0." + std::to_string(2 + n++ / perAddress); };
        for (int i = 0; i < idle; ++i) FIdle.push_back(ConnectFrom(from(), port));
        for (int i = 0; i < trickling; ++i) {
            int fd = ConnectFrom(from(), port);
            const char half[] = "GET /CheckProcessing?Processing=x HTTP/1.1\r\nHost: x\r\n";
            if (fd >= 0) ::send(fd, half, sizeof half - 1, MSG_NOSIGNAL);
            FTrickle.push_back(fd);
        }
        if (!FTrickle.empty())
            FThread = std::thread([this, trickleEvery] {
                std::unique_lock lock(FMutex);
                while (!FCv.wait_for(lock, trickleEvery, [&] { return FQuit; }))
                    for (int fd : FTrickle)
                        if (fd >= 0) ::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            });
    }
    ~TCrowd() {
        {
            std::lock_guard lock(FMutex);
            FQuit = true;
        }
        FCv.notify_all();
        if (FThread.joinable()) FThread.join();
        for (int fd : FIdle)
            if (fd >= 0) ::close(fd);
        for (int fd : FTrickle)
            if (fd >= 0) ::close(fd);
    }
    int Connected() const {
        int n = 0;
        for (int fd : FIdle) n += fd >= 0;
        for (int fd : FTrickle) n += fd >= 0;
        return n;
    }

private:
    std::vector<int> FIdle, FTrickle;
    std::mutex FMutex;
    std::condition_variable FCv;
    bool FQuit = false;
    std::thread FThread;
};

} // namespace kastrel::testing
