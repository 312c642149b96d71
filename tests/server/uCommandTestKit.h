#pragma once
// What the HTTP command tests share: a request builder for the dispatcher and a small web
// server of the test's own that serves bodies whole or in ranges, and can misbehave.
#include "tests/transfer/recv/uRecvTestKit.h"

#include "server/http/uHttpService.h"
#include "tests/support/uRawHttp.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

namespace kastrel::testkit {

// Sends a request that asks the server to close ("Connection: close") from the address from,
// and reads the whole answer until the server closes, at most boundMs.
inline std::string ExchangeToClose(int port, const std::string& request,
                                   const std::string& from = "127.0.0.1", int boundMs = 20000) {
    int fd = kastrel::testing::ConnectFrom(from, port);
    if (fd < 0) return "";
    std::string got;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        std::vector<char> buf(1 << 16);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got.append(buf.data(), static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

inline server::THttpRequestInfo Request(const std::string& document,
                                        std::vector<std::pair<std::string, std::string>> params,
                                        const std::string& ip = "127.0.0.1") {
    server::THttpRequestInfo r;
    r.document = document;
    r.params = std::move(params);
    r.remoteIP = ip;
    return r;
}

// Serves registered bodies on 127.0.0.1 and a free port, kept alive, with ranges, and can
// misbehave the ways the download must survive. Raw sockets: a library server would apply
// the ranges itself, and a server that ignores them is one of the cases.
class TFakeWeb {
public:
    enum class EMode {
        Ranges,      // 206 for each range, 200 without one
        IgnoreRange, // always 200 with the whole body
        CutSecond,   // the second GET declares its whole part, sends 10 bytes and closes
        FailSecond,  // the second GET is answered 500
        NoHead,      // HEAD is answered 404
        ShortHead,   // HEAD states half the size; GET ignores ranges and sends it all
    };

    TFakeWeb() {
        FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 64) != 0)
            throw std::system_error(errno, std::generic_category(),
                                    "fake web server: cannot listen on loopback");
        socklen_t len = sizeof a;
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
        FPort = ntohs(a.sin_port);
        FAccept = std::thread([this] { AcceptLoop(); });
    }
    ~TFakeWeb() {
        FStop = true;
        ::shutdown(FListen, SHUT_RDWR);
        FAccept.join();
        {
            std::lock_guard<std::mutex> lk(FLock);
            for (int fd : FConns) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : FThreads) t.join();
        for (int fd : FConns) ::close(fd);
        ::close(FListen);
    }

    void Put(const std::string& path, std::string body) {
        std::lock_guard<std::mutex> lk(FLock);
        FBodies[path] = std::move(body);
    }
    void SetMode(EMode m) {
        std::lock_guard<std::mutex> lk(FLock);
        FMode = m;
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(FPort) + path;
    }
    std::vector<std::string> Ranges() const {
        std::lock_guard<std::mutex> lk(FLock);
        return FRanges;
    }
    int Gets() const { return FGets; }

private:
    void AcceptLoop() {
        for (;;) {
            int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (FStop) return;
                continue;
            }
            std::lock_guard<std::mutex> lk(FLock);
            FConns.push_back(fd);
            FThreads.emplace_back([this, fd] { Connection(fd); });
        }
    }

    static bool SendAll(int fd, const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    void Connection(int fd) {
        Serve(fd);
        ::shutdown(fd, SHUT_RDWR); // closed with the server, so the number is not reused meanwhile
    }

    void Serve(int fd) {
        std::string in;
        char buf[8192];
        for (;;) {
            size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                in.append(buf, static_cast<size_t>(n));
            }
            std::string head = in.substr(0, end);
            in.erase(0, end + 4);
            if (!Answer(fd, head)) return;
        }
    }

    // false: the connection is closed after this answer.
    bool Answer(int fd, const std::string& head) {
        std::string method = head.substr(0, head.find(' '));
        size_t p1 = head.find(' ') + 1;
        std::string path = head.substr(p1, head.find(' ', p1) - p1);
        path = path.substr(0, path.find('?'));
        std::string range;
        size_t r = head.find("\r\nRange: bytes=");
        if (r != std::string::npos) range = head.substr(r + 15, head.find("\r\n", r + 2) - r - 15);
        std::string body;
        EMode mode;
        bool found;
        {
            std::lock_guard<std::mutex> lk(FLock);
            auto it = FBodies.find(path);
            found = it != FBodies.end();
            if (found) body = it->second;
            mode = FMode;
            if (method == "GET" && !range.empty()) FRanges.push_back(range);
        }
        int n = method == "GET" ? ++FGets : 0;
        auto reply = [&](const std::string& status, const std::string& extra, const std::string& content,
                         size_t declared) {
            std::string h = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(declared) +
                            "\r\n" + extra + "\r\n";
            return SendAll(fd, h + (method == "HEAD" ? "" : content));
        };
        if (!found || (method == "HEAD" && mode == EMode::NoHead)) return reply("404 Not Found", "", "", 0);
        if (method == "HEAD")
            return reply("200 OK", "", "", mode == EMode::ShortHead ? body.size() / 2 : body.size());
        if (range.empty() || mode == EMode::IgnoreRange || mode == EMode::ShortHead)
            return reply("200 OK", "", body, body.size());
        if (mode == EMode::FailSecond && n >= 2) return reply("500 Internal Server Error", "", "", 0);
        size_t from = std::stoull(range);
        size_t dash = range.find('-');
        size_t to = dash + 1 < range.size() ? std::stoull(range.substr(dash + 1)) : body.size() - 1;
        to = std::min(to, body.size() - 1);
        std::string part = body.substr(from, to - from + 1);
        std::string cr = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                         std::to_string(body.size()) + "\r\n";
        if (mode == EMode::CutSecond && n >= 2) {
            reply("206 Partial Content", cr, part.substr(0, 10), part.size());
            return false;
        }
        return reply("206 Partial Content", cr, part, part.size());
    }

    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    std::thread FAccept;
    mutable std::mutex FLock;
    std::vector<int> FConns;
    std::vector<std::thread> FThreads;
    std::map<std::string, std::string> FBodies;
    std::vector<std::string> FRanges;
    EMode FMode = EMode::Ranges;
    std::atomic<int> FGets{0};
};

} // namespace kastrel::testkit
