#pragma once
// A loopback HTTP peer that answers with exactly the bytes a test gives: for answers no
// well-behaved server sends (a wrong Content-Range, a body cut short, a stall). Each
// connection runs the handler with the request head; the connection closes when the
// handler returns (answers that a client should not reuse say "Connection: close"). Serves
// one connection at a time.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kastrel::testing {

class TRawHttpServer {
public:
    // Returns after writing; fd stays open for a handler that wants to stall.
    using THandler = std::function<void(int fd, const std::string& requestHead)>;

    explicit TRawHttpServer(THandler handler) : FHandler(std::move(handler)) {
        FListen = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::system_error(errno, std::generic_category(),
                                    "raw HTTP server: cannot bind on loopback");
        socklen_t len = sizeof a;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
        ::listen(FListen, 16);
        FThread = std::thread([this] { Run(); });
    }
    ~TRawHttpServer() {
        FStop = true;
        ::shutdown(FListen, SHUT_RDWR);
        FThread.join();
        ::close(FListen);
    }
    int Port() const { return FPort; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(FPort) + path;
    }
    std::vector<std::string> Requests() const {
        std::lock_guard<std::mutex> l(FMutex);
        return FRequests;
    }

    static void Send(int fd, const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // Blocks until the peer closes (a stalled server waits for the client to give up).
    static void WaitForClose(int fd) {
        char b[256];
        while (::recv(fd, b, sizeof b, 0) > 0) {
        }
    }

private:
    void Run() {
        while (!FStop) {
            int fd = ::accept(FListen, nullptr, nullptr);
            if (fd < 0) return;
            std::string head;
            char b[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(fd, b, sizeof b, 0);
                if (n <= 0) break;
                head.append(b, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> l(FMutex);
                FRequests.push_back(head);
            }
            FHandler(fd, head);
            ::close(fd);
        }
    }

    THandler FHandler;
    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    mutable std::mutex FMutex;
    std::vector<std::string> FRequests;
    std::thread FThread;
};

} // namespace kastrel::testing
