#pragma once
// A loopback HTTP peer that answers with exactly the bytes a test gives: for answers no
// well-behaved server sends (a wrong Content-Range, a body cut short, a stall). Each
// connection runs the handler with the request head; the connection closes when the
// handler returns (answers that a client should not reuse say "Connection: close"). Serves
// one connection at a time.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/platform/uNet.h"

namespace kastrel::testing {

class TRawHttpServer {
public:
    // Returns after writing; fd stays open for a handler that wants to stall.
    using THandler = std::function<void(TSocket fd, const std::string& requestHead)>;

    explicit TRawHttpServer(THandler handler) : FHandler(std::move(handler)) {
        FListen = OpenSocket(AF_INET, SOCK_STREAM, 0);
        SetListenAddressRule(FListen);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::system_error(LastSocketError(), std::generic_category(),
                                    "raw HTTP server: cannot bind on loopback");
        socklen_t len = sizeof a;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
        ::listen(FListen, 16);
        FThread = std::thread([this] { Run(); });
    }
    ~TRawHttpServer() {
        FStop = true;
        // A connection of its own wakes the accept, on either system.
        TSocket wake = OpenSocket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(FPort));
        (void)::connect(wake, reinterpret_cast<sockaddr*>(&a), sizeof a);
        FThread.join();
        CloseSocket(wake);
        CloseSocket(FListen);
    }
    int Port() const { return FPort; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(FPort) + path;
    }
    std::vector<std::string> Requests() const {
        std::lock_guard<std::mutex> l(FMutex);
        return FRequests;
    }

    static void Send(TSocket fd, const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            const long long n = SocketSend(fd, bytes.data() + off, bytes.size() - off);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // Blocks until the peer closes (a stalled server waits for the client to give up).
    static void WaitForClose(TSocket fd) {
        char b[256];
        while (SocketRecv(fd, b, sizeof b) > 0) {
        }
    }

private:
    void Run() {
        while (!FStop) {
            TSocket fd = ::accept(FListen, nullptr, nullptr);
            if (fd == NO_SOCKET) return;
            if (FStop) {
                CloseSocket(fd);
                return;
            }
            std::string head;
            char b[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const long long n = SocketRecv(fd, b, sizeof b);
                if (n <= 0) break;
                head.append(b, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> l(FMutex);
                FRequests.push_back(head);
            }
            FHandler(fd, head);
            CloseSocket(fd);
        }
    }

    THandler FHandler;
    TSocket FListen = NO_SOCKET;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    mutable std::mutex FMutex;
    std::vector<std::string> FRequests;
    std::thread FThread;
};

} // namespace kastrel::testing
