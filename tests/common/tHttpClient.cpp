/*
 * Drives THttpClient against two kinds of loopback server: a proper keep-alive one that answers
 * ranges, and a raw one that sends bytes chosen by the test. The first shows that requests are
 * right and share a connection, the second how wrong, short, stalled or trickling answers are
 * treated. Outcomes come back in a THttpResult, while body bytes go to a string, a file or a sink.
 * The servers run on their own threads, so what a handler records is read once the answer is in.
 */
#include "common/uHttpClient.h"

#include "tests/support/uRawHttpServer.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <httplib.h>
#include <thread>

using namespace kastrel;
using kastrel::testing::TRawHttpServer;

namespace {

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    // i / 251 shifts the letters every 251 bytes, so the text does not simply repeat every 26:
    // byte 251 is 'q' where it would otherwise be 'p'. A range taken from the wrong place
    // therefore shows.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// A well-behaved keep-alive server: /file answers HEAD and ranges.
class TGoodServer {
public:
    explicit TGoodServer(std::string file) : FFile(std::move(file)) {
        FServer.Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
            agent = req.get_header_value("User-Agent");
            res.set_content(FFile, "application/octet-stream");
        });
        // High enough that the server does not end the connection itself during a test, which the
        // ConnectCount checks rely on.
        FServer.set_keep_alive_max_count(100);
        port = FServer.bind_to_any_port("127.0.0.1");
        FThread = std::thread([this] { FServer.listen_after_bind(); });
    }
    ~TGoodServer() {
        // stop makes listen_after_bind return; without it the join would not end.
        FServer.stop();
        FThread.join();
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    int port = 0;
    std::string agent;

private:
    std::string FFile;
    httplib::Server FServer;
    std::thread FThread;
};

// The sink appends to s through a reference, so s must outlive the request and start empty.
// Returning true lets the transfer go on.
THttpSink Into(std::string& s) {
    return [&s](const char* d, size_t n) {
        s.append(d, n);
        return true;
    };
}

} // namespace

TEST(HttpClient, GetHeadAndStatusOnOneKeptAliveConnection) {
    std::string file = Pattern(3000);
    TGoodServer srv(file);
    THttpClient client;
    std::string body;
    EXPECT_TRUE(client.Get(srv.Url("/file"), body).ok);
    EXPECT_EQ(body, file);
    EXPECT_EQ(srv.agent, "Kastrel Uploader");
    EXPECT_EQ(client.Head(srv.Url("/file")), 3000);

    THttpResult missing = client.Get(srv.Url("/missing"), body);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.error.find("/missing"), std::string::npos) << missing.error;
    // The 3000 bytes of the earlier GET are cleared by the failed one.
    EXPECT_EQ(body, "");
    EXPECT_EQ(client.Head(srv.Url("/missing")), -1);

    // a GET after a HEAD is a GET again, and a plain GET after a range asks for everything
    std::string part;
    EXPECT_TRUE(client.GetRange(srv.Url("/file"), 0, 9, Into(part)).ok);
    EXPECT_TRUE(client.Get(srv.Url("/file"), body).ok);
    EXPECT_EQ(body.size(), 3000u);
    // Six requests, two of them answered 404, have shared one connection.
    EXPECT_EQ(client.ConnectCount(), 1);
}

TEST(HttpClient, RangesFromAServerThatHonoursThem) {
    std::string file = Pattern(3000);
    TGoodServer srv(file);
    THttpClient client;
    struct TCase {
        // A last of -1 leaves the range open to the end of the file.
        long long first, last;
    } cases[] = {{0, 999}, {1000, -1}, {2999, 2999}, {0, -1}};
    for (auto c : cases) {
        std::string got;
        THttpResult r = client.GetRange(srv.Url("/file"), c.first, c.last, Into(got));
        // For {1000, -1} the end becomes 2999, so 2999 - 1000 + 1 = 2000 bytes are expected.
        long long end = c.last < 0 ? 2999 : c.last;
        EXPECT_TRUE(r.ok) << c.first << "-" << c.last << ": " << r.error;
        EXPECT_EQ(r.status, 206);
        EXPECT_FALSE(r.wholeBody);
        EXPECT_EQ(got, file.substr(c.first, end - c.first + 1)) << c.first << "-" << c.last;
    }
    EXPECT_EQ(client.ConnectCount(), 1);
}

TEST(HttpClient, RangeAnswersThatDoNotMatchAreRefusedBeforeAnyByteIsStored) {
    const std::string body10 = "0123456789";
    // Each case pairs a canned answer with the range asked for. A 200 with the whole body is
    // accepted from 0 and marked by whole; from 5 its bytes would land in the wrong place. A 206
    // must state the start and end asked for and must not run longer than that.
    struct TCase {
        const char* name;
        std::string answer;
        long long first, last;
        bool ok, whole;
        std::string stored;
    } cases[] = {
        {"range ignored, from 0", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + body10, 0, 4, true, true,
         body10},
        {"range ignored, from 5", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + body10, 5, -1, false,
         false, ""},
        {"wrong start",
         "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-4/10\r\nContent-Length: 5\r\n\r\n01234", 5, 9, false,
         false, ""},
        {"wrong start, right end",
         "HTTP/1.1 206 Partial\r\nContent-Range: bytes 4-9/10\r\nContent-Length: 6\r\n\r\n456789", 5, 9,
         false, false, ""},
        {"wrong end",
         "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-9/10\r\nContent-Length: 10\r\n\r\n" + body10, 0, 4,
         false, false, ""},
        {"no Content-Range", "HTTP/1.1 206 Partial\r\nContent-Length: 5\r\n\r\n01234", 0, 4, false, false,
         ""},
        {"longer than asked", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-4/10\r\n\r\n0123456789", 0, 4,
         false, false, ""},
        {"open range to the end",
         "HTTP/1.1 206 Partial\r\nContent-Range: bytes 5-9/10\r\nContent-Length: 5\r\n\r\n56789", 5, -1, true,
         false, "56789"},
        {"416", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n", 20, -1, false, false, ""},
    };
    for (const auto& c : cases) {
        TRawHttpServer srv([&](int fd, const std::string&) { TRawHttpServer::Send(fd, c.answer); });
        THttpClient client;
        std::string got;
        THttpResult r = client.GetRange(srv.Url("/f"), c.first, c.last, Into(got));
        EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.error;
        EXPECT_EQ(r.wholeBody, c.whole) << c.name;
        EXPECT_EQ(got, c.stored) << c.name;
        // A refused answer is not asked for again.
        ASSERT_EQ(srv.Requests().size(), 1u) << c.name;
        // An open range is sent with nothing after the dash, as "bytes=5-".
        std::string expectRange = "Range: bytes=" + std::to_string(c.first) + "-" +
                                  (c.last >= 0 ? std::to_string(c.last) : "") + "\r\n";
        EXPECT_NE(srv.Requests()[0].find(expectRange), std::string::npos) << c.name << srv.Requests()[0];
    }
}

TEST(HttpClient, BodyCutShortFails) {
    TRawHttpServer srv([](int fd, const std::string&) {
        TRawHttpServer::Send(
            fd, "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-9/10\r\nContent-Length: 10\r\n\r\n01234");
    });
    THttpClient client;
    std::string got;
    // Ten bytes were announced and five came; matching range headers alone do not make a success.
    EXPECT_FALSE(client.GetRange(srv.Url("/f"), 0, 9, Into(got)).ok);
}

TEST(HttpClient, StalledServerFailsInsteadOfHanging) {
    // headers and a few bytes, then silence until the client gives up
    TRawHttpServer srv([](int fd, const std::string&) {
        TRawHttpServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
        TRawHttpServer::WaitForClose(fd);
    });
    THttpClientOptions o;
    o.readMs = 300;
    o.lowSpeedBytes = 0; // the read time-out alone ends it
    THttpClient client(o);
    std::string body;
    THttpResult r = client.Get(srv.Url("/f"), body);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.timedOut) << r.error;
    // Ten bytes had arrived, yet a failed GET leaves the body empty.
    EXPECT_EQ(body, "");
}

TEST(HttpClient, TricklingServerFailsOnTheLowSpeedLimit) {
    std::atomic<bool> done{false};
    TRawHttpServer srv([&](int fd, const std::string&) {
        TRawHttpServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        // one byte every 100 ms keeps the read time-out quiet but stays far below the limit
        for (int i = 0; i < 100 && !done; ++i) {
            TRawHttpServer::Send(fd, "x");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    THttpClientOptions o;
    o.readMs = 5000;
    // About 10 bytes arrive per second, a hundredth of this limit, so one second of it is enough
    // to fail. The 5 s read time-out stays out of it because a byte comes every 100 ms.
    o.lowSpeedBytes = 1000;
    o.lowSpeedSeconds = 1;
    THttpClient client(o);
    std::string body;
    THttpResult r = client.Get(srv.Url("/f"), body);
    // Ends the trickle early; left alone, it would go on for about 10 s.
    done = true;
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.timedOut) << r.error;
}

TEST(HttpClient, ProxyVariablesAreHonouredExceptForLoopback) {
    TRawHttpServer proxy([](int fd, const std::string&) {
        TRawHttpServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
    });
    TRawHttpServer direct([](int fd, const std::string&) {
        TRawHttpServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ndirect");
    });
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
    std::string viaProxy, viaLoopback;
    {
        // The client is built while http_proxy is set and is gone before the variable is removed.
        THttpClient client;
        // Names under .invalid do not resolve, so an answer can come only through the proxy.
        client.Get("http://cms.example.invalid/UploadResource/Geturl.htm", viaProxy);
        client.Get(direct.Url("/x"), viaLoopback);
    }
    ::unsetenv("http_proxy");
    EXPECT_EQ(viaProxy, "proxied");
    ASSERT_EQ(proxy.Requests().size(), 1u);
    // A proxy is sent the full URL in the request line instead of the bare path; rfind from 0
    // tests for a prefix.
    EXPECT_EQ(
        proxy.Requests()[0].rfind("GET http://cms.example.invalid/UploadResource/Geturl.htm HTTP/1.1\r\n", 0),
        0u)
        << proxy.Requests()[0];
    EXPECT_EQ(viaLoopback, "direct");
}

TEST(HttpClient, GetToFileWritesTheBodyAndReportsAnUncreatableFile) {
    std::string file = Pattern(5000);
    TGoodServer srv(file);
    THttpClient client;
    // The process id keeps test runs side by side off each other's file.
    std::string path = ::testing::TempDir() + "kastrel-httpclient-" + std::to_string(::getpid());
    ASSERT_TRUE(client.GetToFile(srv.Url("/file"), path).ok);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    // Larger than the 5000 bytes expected, so surplus bytes in the file would show.
    std::string back(6000, '\0');
    back.resize(std::fread(back.data(), 1, back.size(), f));
    std::fclose(f);
    std::remove(path.c_str());
    EXPECT_EQ(back, file);
    THttpResult r = client.GetToFile(srv.Url("/file"), "/nonexistent-dir/x");
    EXPECT_FALSE(r.ok);
    // The error names the path that could not be created.
    EXPECT_NE(r.error.find("/nonexistent-dir/x"), std::string::npos) << r.error;
}
