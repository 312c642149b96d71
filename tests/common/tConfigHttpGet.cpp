/*
 * Runs HttpGet against a real server on loopback, whose handlers record what reached them, and
 * against a port that refuses connections. A failed fetch, be it a 404, a malformed address, a
 * refused connection or a time-out, must give an empty string, while an empty URL throws. The
 * handlers run on the server's threads, so a test reads the recorded fields after HttpGet has
 * returned.
 */
#include "common/uConfig.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <httplib.h>
#include <thread>

using namespace kastrel;

namespace {

// A real HTTP server on a free loopback port for the duration of a test.
class TLoopbackServer {
public:
    TLoopbackServer() {
        server.Get("/ok", [this](const httplib::Request& req, httplib::Response& res) {
            agent = req.get_header_value("User-Agent");
            res.set_content("hello body", "text/plain");
        });
        server.Get("/long", [this](const httplib::Request& req, httplib::Response& res) {
            lastQuery = req.get_param_value("q");
            res.set_content("long ok", "text/plain");
        });
        server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            // Up to 300 naps of 10 ms make about 3 s, well past the 300 ms read limit of the test;
            // stopping cuts that short.
            for (int i = 0; i < 300 && !stopping; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            res.set_content("too late", "text/plain");
        });
        port = server.bind_to_any_port("127.0.0.1");
        // the socket already listens after the bind; early connections wait in its backlog
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~TLoopbackServer() {
        // Set before stop, so a /slow handler still napping leaves its loop and the join does not
        // wait it out.
        stopping = true;
        server.stop();
        thread.join();
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    httplib::Server server;
    int port = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::string agent, lastQuery;
};

} // namespace

TEST(HttpGet, AnswersAndFailures) {
    TLoopbackServer srv;
    EXPECT_EQ(HttpGet(srv.Url("/ok")), "hello body");
    EXPECT_EQ(srv.agent, "Kastrel Uploader");
    EXPECT_EQ(HttpGet(srv.Url("/missing")), ""); // 404
    EXPECT_EQ(HttpGet("not a url"), "");
    EXPECT_THROW(HttpGet(""), std::invalid_argument);
}

TEST(HttpGet, RefusedConnectionIsEmpty) {
    // a port bound but never listened on refuses connections
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is 0, which lets the system choose a free one; getsockname then reads it
    // back.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int freePort = ntohs(addr.sin_port);
    EXPECT_EQ(HttpGet("http://127.0.0.1:" + std::to_string(freePort) + "/x"), "");
    ::close(fd);
}

TEST(HttpGet, SlowServerPastReadTimeoutIsEmpty) {
    TLoopbackServer srv;
    THttpTimeouts t;
    t.readMs = 300;
    EXPECT_EQ(HttpGet(srv.Url("/slow"), t), "");
}

TEST(HttpGet, LongUrlArrivesWhole) {
    // Registration URLs with percent-encoded titles pass 1024 bytes easily.
    TLoopbackServer srv;
    std::string url = srv.Url("/long?q=");
    std::string q;
    while (url.size() + q.size() + 9 <= 8192) q += "%E4%B8%8A";
    url += q;
    // The loop stops once nine more bytes would pass 8192, so the length lies between 8184 and
    // 8192.
    ASSERT_GT(url.size(), 8180u);
    EXPECT_EQ(HttpGet(url), "long ok");
    // Three characters of q decode to one byte, so the expected text has a third of its length.
    std::string expected;
    while (expected.size() < q.size() / 3) expected += "\xE4\xB8\x8A";
    EXPECT_EQ(srv.lastQuery, expected);
}
