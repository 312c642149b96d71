// Both HTTP servers on real loopback sockets: requests and responses, files with ranges, the
// limits and the accept policy, hostile peers, start and stop; the library's worker pool.
#include "common/uEventHttpServer.h"
#include "common/uFileAnswer.h"
#include "common/uHttpServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "tests/support/uRawHttp.h"
#include "tests/support/uTempDir.h"

using namespace kastrel;
using namespace kastrel::testing;
using namespace std::chrono_literals;

namespace {

// Polls cond every 2 ms on the calling thread and gives up after bound. The condition is tested
// before the clock, so one that already holds succeeds without a nap.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound = 5s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// What follows the first blank line, or nothing when the head never ended, as with a connection
// closed unanswered.
std::string Body(const std::string& answer) {
    size_t head = answer.find("\r\n\r\n");
    return head == std::string::npos ? "" : answer.substr(head + 4);
}

// The three digits after "HTTP/1.1 ", so "HTTP/1.1 503 ..." gives 503. An empty or foreign answer
// gives 0, which matches no expected status.
int Status(const std::string& answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

enum class TKind { Library, EventLoop };

// Either server behind one face, so that what both keep is tested on both.
class TAnyServer {
public:
    // Sets exactly one of the two pointers, which every other method then goes by. onWorker is
    // dropped for the event loop, which has no worker pool to choose for.
    TAnyServer(TKind kind, THttpServerOptions options, THttpServer::THandler handler,
               THttpServer::TOnWorker onWorker = {}, THttpServer::TAcceptPolicy accept = {},
               THttpServer::TLogSink log = {}) {
        if (kind == TKind::Library)
            FLibrary = std::make_unique<THttpServer>(std::move(options), std::move(handler),
                                                     std::move(onWorker), std::move(accept), std::move(log));
        else
            FLoop = std::make_unique<TEventHttpServer>(std::move(options), std::move(handler),
                                                       std::move(accept), std::move(log));
    }
    bool Start(std::string* error = nullptr) {
        return FLibrary ? FLibrary->Start(error) : FLoop->Start(error);
    }
    void Stop() { FLibrary ? FLibrary->Stop() : FLoop->Stop(); }
    bool Running() const { return FLibrary ? FLibrary->Running() : FLoop->Running(); }
    int Port() const { return FLibrary ? FLibrary->Port() : FLoop->Port(); }
    std::size_t Connections() const { return FLibrary ? FLibrary->Connections() : FLoop->Connections(); }
    std::size_t RefusalAnswers() const {
        return FLibrary ? FLibrary->RefusalAnswers() : FLoop->RefusalAnswers();
    }

private:
    std::unique_ptr<THttpServer> FLibrary;
    std::unique_ptr<TEventHttpServer> FLoop;
};

class HttpServerTest : public ::testing::TestWithParam<TKind> {
protected:
    // The directory is set before a test builds its first server. The descriptor limit is raised
    // because both ends of each connection live in this process: a crowd of 550 takes about 1100
    // descriptors.
    void SetUp() override {
        ::setenv("KASTREL_MACHINE_DIR", dir.c_str(), 1);
        RaiseDescriptorLimit();
    }

    // Serves handler; requests whose path begins "/slow" go to the workers.
    void Serve(THttpServer::THandler handler, THttpServer::TAcceptPolicy accept = {}) {
        // The options are copied here, so a test must change them before it calls Serve.
        server = std::make_unique<TAnyServer>(
            GetParam(), options, std::move(handler),
            [](const THttpRequest& r) { return r.path.rfind("/slow", 0) == 0; }, std::move(accept),
            [this](const std::string& line) {
                // Lines come from the server's threads while the test counts them.
                std::lock_guard lock(logMutex);
                log.push_back(line);
            });
        std::string error;
        // A failed assertion here leaves Serve but not the test that called it.
        ASSERT_TRUE(server->Start(&error)) << error;
        // Read back from the running server, since the test did not choose the port.
        port = server->Port();
        ASSERT_GT(port, 0);
    }
    // Counts the lines that contain part, so a test can name just the stable piece of a message
    // and still prove that it was logged once.
    int LogCount(const std::string& part) {
        std::lock_guard lock(logMutex);
        int n = 0;
        for (const auto& l : log) n += l.find(part) != std::string::npos;
        return n;
    }

    std::filesystem::path dir = TempDir("httpserver");
    THttpServerOptions options;
    int port = 0;
    std::mutex logMutex;
    std::vector<std::string> log;
    std::unique_ptr<TAnyServer> server; // last: it logs into the members above until it stops
};

// The worker pool is the library server's alone.
class HttpWorkerTest : public HttpServerTest {};
// What only the event loop does itself.
class HttpEventLoopTest : public HttpServerTest {};

std::string KindName(const ::testing::TestParamInfo<TKind>& info) {
    return info.param == TKind::Library ? "Library" : "EventLoop";
}

} // namespace

// The shared tests run once per server; the two derived fixtures below run with one kind each,
// because they test what the other server does not have.
INSTANTIATE_TEST_SUITE_P(Servers, HttpServerTest, ::testing::Values(TKind::Library, TKind::EventLoop),
                         KindName);
INSTANTIATE_TEST_SUITE_P(Servers, HttpWorkerTest, ::testing::Values(TKind::Library), KindName);
INSTANTIATE_TEST_SUITE_P(Servers, HttpEventLoopTest, ::testing::Values(TKind::EventLoop), KindName);

TEST_P(HttpServerTest, RequestPartsReachTheHandlerAndTheResponseGoesBack) {
    // Written on a server thread and read here after the answer is in, so the two do not overlap.
    THttpRequest seen;
    Serve([&](const THttpRequest& r, THttpResponse& res) {
        seen = r;
        res.status = 201;
        res.SetHeader("X-Reply", "yes");
        res.body = "hello";
    });
    std::string answer =
        Exchange(port, "POST /a%20b/C?x=1&y=%E8%AF%BE&x=2&k+1=a+b&flag&=v HTTP/1.1\r\nHost: h\r\n"
                       "Origin: http://cms\r\nReferer: http://cms/page\r\nContent-Length: 4\r\n"
                       "Connection: close\r\n\r\nbody");
    EXPECT_EQ(Status(answer), 201);
    EXPECT_NE(answer.find("X-Reply: yes\r\n"), std::string::npos);
    EXPECT_EQ(Body(answer), "hello");
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/a b/C");
    // The raw query keeps its escapes and plus signs; the path and the parameters are decoded.
    EXPECT_EQ(seen.rawQuery, "x=1&y=%E8%AF%BE&x=2&k+1=a+b&flag&=v");
    // Order and duplicates are kept. A plus becomes a space in names as well as values, "flag"
    // without an equals sign gets an empty value, and "=v" gets an empty name.
    THttpPairs want = {{"x", "1"}, {"y", "课"}, {"x", "2"}, {"k 1", "a b"}, {"flag", ""}, {"", "v"}};
    EXPECT_EQ(seen.params, want);
    // The lookup ignores case and takes the first of two equal names: 1, not 2.
    EXPECT_EQ(seen.Param("X"), "1");
    EXPECT_EQ(seen.Header("origin"), "http://cms");
    EXPECT_EQ(seen.Header("Referer"), "http://cms/page");
    EXPECT_EQ(seen.peerIP, "127.0.0.1");

    // A path with a NUL or a bad escape keeps its bytes.
    Exchange(port, "GET /p%00q%zz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // The length is given because the text holds a NUL: one slash, p, NUL, q, and the three bytes
    // of the bad escape make 7.
    EXPECT_EQ(seen.path, std::string("/p\0q%zz", 7));

    // A throwing handler is answered 500 and logged.
    server.reset();
    // The first server had to go before this call, which would otherwise build the new one while
    // the old one still ran.
    Serve([](const THttpRequest&, THttpResponse&) { throw std::runtime_error("broken"); });
    EXPECT_EQ(Status(Get(port, "/x")), 500);
    EXPECT_EQ(LogCount("HTTP: request /x from 127.0.0.1 failed: broken"), 1);
}

TEST_P(HttpServerTest, ServeFileAnswersWholeRangedAndUnsatisfiable) {
    std::string file = (dir / "f.bin").string();
    std::ofstream(file, std::ios::binary) << "0123456789";
    std::filesystem::create_directory(dir / "dir");
    Serve([&](const THttpRequest& r, THttpResponse& res) {
        // A false return leaves the response to the handler; a directory and a missing file both
        // end in the 404 below.
        if (!ServeFile(r, (dir / r.path.substr(1)).string(), "video/mp4", res)) {
            res.status = 404;
            res.body = "none";
        }
    });
    // Ranges over a file of ten bytes, with an empty range for no header. "bytes=-3" means the
    // last three, 7-9; "bytes=-30" reaches past the start and is cut to 0-9, yet stays a 206.
    // "bytes=10-" starts at the size, one past the last byte, so it is a 416 that tells the size.
    // A malformed or reversed range, or another unit, is ignored and gives a plain 200.
    struct {
        const char* range;
        int status;
        const char* body;
        const char* contentRange;
    } cases[] = {
        {"", 200, "0123456789", nullptr},
        {"bytes=2-4", 206, "234", "bytes 2-4/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=8-100", 206, "89", "bytes 8-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},
        {"bytes=0-1,x", 200, "0123456789", nullptr}, // a list not understood: the whole file
        {"bytes=5-2", 200, "0123456789", nullptr},
        {"items=1-2", 200, "0123456789", nullptr},
    };
    for (const auto& c : cases) {
        std::string range = *c.range ? std::string("Range: ") + c.range + "\r\n" : "";
        std::string a =
            Exchange(port, "GET /f.bin HTTP/1.1\r\nHost: h\r\n" + range + "Connection: close\r\n\r\n");
        EXPECT_EQ(Status(a), c.status) << c.range;
        EXPECT_EQ(Body(a), c.body) << c.range;
        if (c.contentRange) {
            EXPECT_NE(a.find(std::string("Content-Range: ") + c.contentRange + "\r\n"), std::string::npos)
                << a;
        }
        // The type belongs to the file's bytes, which a 416 does not carry.
        if (c.status != 416) {
            EXPECT_NE(a.find("Content-Type: video/mp4\r\n"), std::string::npos);
        }
    }
    std::string head = Exchange(port, "HEAD /f.bin HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(Status(head), 200);
    // HEAD tells the length a GET would have, without the bytes.
    EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_EQ(Body(head), "");
    EXPECT_EQ(Body(Get(port, "/dir")), "none");
    EXPECT_EQ(Body(Get(port, "/missing")), "none");
}

// What frames a request and whether the connection stays: HTTP/1.0 and 1.1, pipelined
// requests, bodies read and dropped, heads that are not taken. The bytes of a case go in one
// write; a case that keeps the connection gets one more request, with "Connection: close".
TEST_P(HttpServerTest, RequestsAreFramedAndConnectionsKeptAsTheVersionSays) {
    // Small enough that the target and the header of 9000 bytes below do not fit.
    options.connectionMemory = 8 * 1024;
    Serve([](const THttpRequest& r, THttpResponse& res) { res.body = r.method + " " + r.path; });
    // Sent after a case that keeps its connection. An answer to it proves that the bytes before
    // were framed rightly, and its close ends the read loop.
    const std::string last = "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    struct {
        std::string name, bytes;
        bool kept;
        // Expected answers in order, statuses joined by spaces and bodies by bars. Empty bodies
        // are left out, so the HEAD of the first case adds a status but no body.
        std::string statuses, bodies;
        bool loopOnly = false; // the library closes junk unanswered and takes 1.1 without Host
    } cases[] = {
        {"two pipelined", "GET /a HTTP/1.1\r\nHost: x\r\n\r\nHEAD /b HTTP/1.1\r\nHost: x\r\n\r\n", true,
         "200 200 200", "GET /a|GET /last"},
        {"1.0 closes", "GET /a HTTP/1.0\r\n\r\n", false, "200", "GET /a"},
        {"1.0 kept alive", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, "200 200",
         "GET /a|GET /last"},
        {"1.1 close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, "200", "GET /a"},
        {"body dropped", "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", true, "200 200",
         "GET /a|GET /last"},
        {"chunked body dropped",
         "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\nT: "
         "1\r\n\r\n",
         true, "200 200", "POST /a|GET /last"},
        {"junk", "GARBAGE\r\n\r\n", false, "400", "", true},
        {"1.1 without Host", "GET /a HTTP/1.1\r\n\r\n", false, "400", "", true},
        {"request line too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", false,
         "414", ""},
        {"headers too large", "GET /a HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n",
         false, "431", ""},
    };
    for (const auto& c : cases) {
        if (c.loopOnly && GetParam() == TKind::Library) continue;
        int fd = ConnectFrom("127.0.0.1", port);
        // One write for everything, so the last request is already waiting behind the first ones.
        std::string bytes = c.bytes + (c.kept ? last : "");
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        std::string got;
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        bool closed = false; // by the server, after its last answer
        // Reads until the server closes; five seconds of silence end the loop too, and then closed
        // stays false and the case fails.
        while (!closed && ::poll(&p, 1, 5000) > 0) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            // An orderly end and a reset both count as closed.
            closed = n <= 0;
        }
        ::close(fd);
        EXPECT_TRUE(closed) << c.name;
        std::string statuses, bodies;
        // The handler's bodies do not contain "HTTP/1.1 ", so each hit is the start of an answer.
        for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1))
            statuses += (statuses.empty() ? "" : " ") + got.substr(at + 9, 3);
        for (size_t at = got.find("\r\n\r\n"); at != std::string::npos; at = got.find("\r\n\r\n", at + 1)) {
            // A body runs from the blank line to the next status line. After the last answer find
            // gives npos, and substr cuts the huge length to what is left.
            std::string body = got.substr(at + 4, got.find("HTTP/1.1 ", at) - at - 4);
            // The text of an error answer is the server's own and is not compared.
            if (!body.empty() && c.statuses[0] == '2') bodies += (bodies.empty() ? "" : "|") + body;
        }
        EXPECT_EQ(statuses, c.statuses) << c.name << "\n" << got.substr(0, 600);
        EXPECT_EQ(bodies, c.bodies) << c.name;
    }
}

// Bodies too big for one write with the head go out from the file: a whole file, one range and
// several (multipart), byte for byte, kept alive in between.
TEST_P(HttpServerTest, BigBodiesAreSentFromTheFileByteForByte) {
    std::string data(300 * 1024, '\0');
    // i / 1000 shifts the bytes, which would otherwise repeat every 256, so a block sent from a
    // wrong offset does not pass.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 1000);
    std::ofstream(dir / "big.bin", std::ios::binary) << data;
    Serve([&](const THttpRequest& r, THttpResponse& res) {
        ASSERT_TRUE(ServeFile(r, (dir / "big.bin").string(), "application/octet-stream", res));
    });
    int fd = ConnectFrom("127.0.0.1", port);
    // One request on the shared connection. The range text brings its own line end, since the
    // blank line follows directly, and ReadAnswer must stop at the end of one answer for the next
    // to be read rightly.
    auto ask = [&](const std::string& range) {
        std::string req = "GET /big.bin HTTP/1.1\r\nHost: x\r\n" + range + "\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        return ReadAnswer(fd);
    };
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300 KiB.
    EXPECT_TRUE(Body(ask("")) == data);
    // Both ends of a range are included: 200999 - 1000 + 1 = 200000 bytes.
    EXPECT_TRUE(Body(ask("Range: bytes=1000-200999\r\n")) == data.substr(1000, 200000));
    const std::string multi = ask("Range: bytes=0-99999,150000-\r\n");
    const std::string body = Body(multi);
    size_t b = multi.find("boundary=");
    ASSERT_NE(b, std::string::npos) << multi.substr(0, 300);
    // The server picks the boundary, so it is read from the answer's header, nine characters past
    // the start of "boundary=", before the expected body can be built.
    const std::string boundary = multi.substr(b + 9, multi.find("\r\n", b) - b - 9);
    // Each part has its own type and range, with the open range resolved to 307199, the last of
    // 300 * 1024 = 307200 bytes. The first boundary also has a line break before it.
    const std::string want = "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n" +
                             "Content-Range: bytes 0-99999/307200\r\n\r\n" + data.substr(0, 100000) +
                             "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n" +
                             "Content-Range: bytes 150000-307199/307200\r\n\r\n" + data.substr(150000) +
                             "\r\n--" + boundary + "--\r\n";
    EXPECT_TRUE(body == want) << body.size() << " " << want.size();
    ::close(fd);
}

TEST_P(HttpWorkerTest, SlowHandlersRunOnWorkersWhileTheEventThreadsServe) {
    options.eventThreads = 1;
    options.workerThreads = 2;
    std::promise<void> release;
    // Shared, because two handlers wait on the same release.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0};
    // A /slow request is counted and then held until the release, while another path returns at
    // once; the worker rule in Serve sends just the first kind to the pool.
    Serve([&](const THttpRequest& r, THttpResponse& res) {
        if (r.path == "/slow") {
            ++running;
            released.wait();
        }
        res.body = r.path;
    });
    auto a = std::async(std::launch::async, [&] { return Get(port, "/slow"); });
    auto b = std::async(std::launch::async, [&] { return Get(port, "/slow"); });
    ASSERT_TRUE(WaitUntil([&] { return running == 2; })); // two callers' commands at once
    EXPECT_EQ(Body(Get(port, "/quick")), "/quick");       // the one event thread is free
    // Both held handlers must be let go before their answers can be collected below.
    release.set_value();
    EXPECT_EQ(Body(a.get()), "/slow");
    EXPECT_EQ(Body(b.get()), "/slow");
}

TEST_P(HttpWorkerTest, WorkerJobsPastTheDeadlineOrLeftAtStopAre503) {
    options.workerThreads = 1;
    // Short enough to pass while the handler is held, and the same number stands in the log line
    // checked below.
    options.workerDeadline = 300ms;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0};
    Serve([&](const THttpRequest& r, THttpResponse& res) {
        // Counts handlers that began, which shows at the end that the queued one did not.
        ++running;
        if (r.path == "/slow/block") released.wait();
        res.body = "late";
    });
    EXPECT_EQ(Status(Get(port, "/slow/block")), 503); // the deadline answers; the job still runs
    EXPECT_EQ(LogCount("request /slow/block from 127.0.0.1 not answered within 300 ms"), 1);

    // The one worker is busy: a queued job is answered 503 by Stop and never runs.
    ASSERT_TRUE(WaitUntil([&] { return server->Connections() == 0; }));
    auto queued = std::async(std::launch::async, [&] { return Get(port, "/slow/queued"); });
    // The open connection tells that the second request has reached the server before it is
    // stopped.
    ASSERT_TRUE(WaitUntil([&] { return server->Connections() == 1; }));
    // On a thread of its own, because Stop waits for the handler that is held until the release
    // below.
    auto stopped = std::async(std::launch::async, [&] { server->Stop(); });
    EXPECT_EQ(Status(queued.get()), 503);
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout); // no handler runs once Stop returns
    release.set_value();
    stopped.get();
    // The blocked job alone has run.
    EXPECT_EQ(running, 1);
}

// Past a limit a few connections are let in to be told 503 with Retry-After, the rest are
// refused; each kind is logged once, then summarised.
TEST_P(HttpServerTest, LimitsPerAddressAndInAllAnswer503ThenRefuseAndLogOnce) {
    // Three places per address, five in all, and two extra for connections that are let in just to
    // hear their 503.
    options.maxPerAddress = 3;
    options.maxConnections = 5;
    options.maxRefusalAnswers = 2;
    options.summaryIntervalMs = 200;
    Serve([](const THttpRequest&, THttpResponse& res) { res.body = "ok"; });
    std::vector<int> fds;
    // Three silent connections fill the address's share without sending a request.
    for (int i = 0; i < 3; ++i) fds.push_back(ConnectFrom("127.0.0.2", port));
    ASSERT_TRUE(WaitUntil([&] { return server->Connections() == 3; }));
    const std::string busy = Get(port, "/x", "127.0.0.2");
    EXPECT_EQ(Status(busy), 503) << busy;
    EXPECT_NE(busy.find("Retry-After: 5\r\n"), std::string::npos) << busy;
    // The place used for that 503 must be free again, or the two connections below would not both
    // find one.
    ASSERT_TRUE(WaitUntil([&] { return server->RefusalAnswers() == 0; }));
    // Two more wait silently for their answer; the next one finds no room even for that.
    for (int i = 0; i < 2; ++i) fds.push_back(ConnectFrom("127.0.0.2", port));
    // These two have sent nothing, so their answer is still pending and keeps both places taken.
    ASSERT_TRUE(WaitUntil([&] { return server->RefusalAnswers() == 2; }));
    int refused = ConnectFrom("127.0.0.2", port);
    EXPECT_TRUE(ClosedByPeer(refused));
    ::close(refused);
    EXPECT_EQ(Body(Get(port, "/x")), "ok"); // another address is served
    // Logged for the first refusal; the later ones go into the summary checked next.
    EXPECT_EQ(LogCount("HTTP: connection from 127.0.0.2 refused: 3 connections from that address (limit 3)"),
              1);
    // The two waiting connections and the one closed outright make the 3 more.
    ASSERT_TRUE(WaitUntil([&] { return LogCount("(limit 3); answered 503 ... 3 more in the last") == 1; }));

    for (int i = 0; i < 2; ++i) fds.push_back(ConnectFrom("127.0.0.3", port));
    ASSERT_TRUE(WaitUntil([&] { return server->Connections() == 5; }));
    for (int i : {3, 4}) { // the two waiting for their 503
        ::close(fds[i]);
        // Marks the entry as closed, so that the loop at the end does not close a number that may
        // have been given out again.
        fds[i] = -1;
    }
    ASSERT_TRUE(WaitUntil([&] { return server->RefusalAnswers() == 0; }));
    // This address holds no connection of its own, so it is the total that refuses it.
    EXPECT_EQ(Status(Get(port, "/x", "127.0.0.4")), 503);
    EXPECT_EQ(LogCount("HTTP: connection from 127.0.0.4 refused: 5 connections open (limit 5)"), 1);

    // Closed connections give their places back.
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    ASSERT_TRUE(WaitUntil([&] { return server->Connections() == 0; }));
    EXPECT_EQ(Body(Get(port, "/x", "127.0.0.2")), "ok");
}

// At a limit, what is only in the way goes first: a connection its peer has closed (before
// the server has seen that), then the keep-alive connection idle longest.
TEST_P(HttpServerTest, AtALimitClosedAndIdleKeepAliveConnectionsMakeRoom) {
    options.maxPerAddress = 2;
    // With no 503 to fall back on, a newcomer is either served or closed, so an "ok" proves that
    // room was made.
    options.maxRefusalAnswers = 0;
    Serve([](const THttpRequest&, THttpResponse& res) { res.body = "ok"; });
    // Sends a request without "Connection: close", so the connection stays open and idle
    // afterwards.
    auto keepAlive = [&](int fd) {
        const std::string req = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        return Body(ReadAnswer(fd));
    };
    int older = ConnectFrom("127.0.0.2", port);
    ASSERT_EQ(keepAlive(older), "ok");
    int newer = ConnectFrom("127.0.0.2", port);
    // Answered after older, which makes older the one that has been idle longer.
    ASSERT_EQ(keepAlive(newer), "ok");
    // Both idle between requests: the one idle longer is closed for the newcomer.
    EXPECT_EQ(Body(Get(port, "/x", "127.0.0.2")), "ok");
    EXPECT_TRUE(ClosedByPeer(older));
    // The newer one was spared and still serves.
    EXPECT_EQ(keepAlive(newer), "ok");
    ::close(older);
    // A connection closed by its peer leaves the count at once, however soon the next comes.
    for (int i = 0; i < 20; ++i) {
        // newer holds one of the two places, so each round comes to the limit unless the close
        // just before it has been noticed.
        int fd = ConnectFrom("127.0.0.2", port);
        EXPECT_EQ(keepAlive(fd), "ok") << i;
        ::close(fd);
    }
    ::close(newer);
}

// A head must be whole within its bound, however it trickles in; a peer the total limit
// never refuses is served while a crowd holds every other place.
TEST_P(HttpServerTest, TricklingHeadsAreClosedAtTheirDeadlineAndPriorityPeersGetIn) {
    options.requestHeadSeconds = 1;
    // The crowd of 16 below is larger than the total of 12, so it fills the server.
    options.maxPerAddress = 4;
    options.maxConnections = 12;
    options.maxRefusalAnswers = 0;
    options.priorityPeer = [](const std::string& ip) { return ip == "127.0.0.1"; };
    Serve([](const THttpRequest&, THttpResponse& res) { res.body = "ok"; });
    {
        TCrowd crowd(port, 0, 16, 4, 100ms); // a byte every 100 ms: never idle
        ASSERT_TRUE(WaitUntil([&] { return server->Connections() == 12; }));
        EXPECT_EQ(Get(port, "/x", "127.0.0.9"), ""); // refused: full
        // Served as a thirteenth connection, although 12 is the total.
        EXPECT_EQ(Body(Get(port, "/x")), "ok");      // the priority peer
        // The bytes keep coming, so it is the bound on the whole head that empties the server, not
        // an idle time-out.
        ASSERT_TRUE(WaitUntil([&] { return server->Connections() == 0; }, 4s)) << server->Connections();
        EXPECT_TRUE(
            WaitUntil([&] { return LogCount("closed: its request did not arrive whole within 1 s") >= 1; }));
    }
    // The address refused before is served once the crowd has gone.
    EXPECT_EQ(Body(Get(port, "/x", "127.0.0.9")), "ok");
}

// A body is read and dropped as long as it keeps its rate; one that stalls is cut off with the
// head's line, its connection's place given back.
TEST_P(HttpServerTest, ABodyThatStallsIsClosedAndOneThatKeepsItsRateIsAnswered) {
    // The bound for the head also shows in the log line for a stalled body, as "within 1 s".
    options.requestHeadSeconds = 1;
    options.minBodyBytesPerSecond = 1024;
    Serve([](const THttpRequest&, THttpResponse& res) { res.body = "ok"; });
    // Announces a body of 100000 bytes, which one client below sends whole and the other hardly
    // begins.
    const std::string head = "GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
    int stalled = ConnectFrom("127.0.0.2", port);
    // The head is complete, so it is the body that stalls: ten bytes and then nothing, far below
    // 1024 a second.
    const std::string start = head + std::string(10, 'b');
    ::send(stalled, start.data(), start.size(), MSG_NOSIGNAL);
    // Answered although the stalled connection is still open.
    EXPECT_EQ(Body(Exchange(port, head + std::string(100000, 'b'))), "ok");
    EXPECT_TRUE(ClosedByPeer(stalled, 4s));
    ::close(stalled);
    EXPECT_TRUE(WaitUntil([&] { return server->Connections() == 0; }));
    EXPECT_TRUE(WaitUntil([&] {
        // Exactly one line: the connection that sent its whole body is not reported.
        return LogCount("connection from 127.0.0.2 closed: its request did not arrive whole within 1 s") == 1;
    }));
}

// Out of descriptors, a waiting connection cannot be taken: the server neither spins on it nor
// gives up, and takes it once descriptors are free again.
TEST_P(HttpEventLoopTest, OutOfDescriptorsTheListenerPausesAndThenAccepts) {
    Serve([](const THttpRequest&, THttpResponse& res) { res.body = "ok"; });
    // Made before the limit is lowered, since afterwards there is no descriptor left for it.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // The highest number in use decides the new limit; gaps below it are filled by the dup loop.
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::atoi(e.path().filename().c_str()));
    rlimit tight = before;
    // The limit is one more than the highest number allowed: with 20 the highest in use, 21 leaves
    // 0 to 20.
    tight.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> held; // every number below the limit taken
    // Duplicates standard input until dup fails, which means that no number is left.
    for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection in the listener's backlog, so connect succeeds although
    // the server cannot accept it.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string req = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(client, req.data(), req.size(), MSG_NOSIGNAL);
    // User and system time of the whole process, so a spinning server thread shows here whichever
    // one it is.
    auto cpu = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    // Measuring starts once the server has met the failure.
    ASSERT_TRUE(WaitUntil([&] { return LogCount("HTTP: cannot accept connections on port") == 1; }));
    const auto spent = cpu();
    pollfd p{client, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0); // no answer while the descriptors are taken
    EXPECT_LT(cpu() - spent, 100ms);  // and no thread spinning on the waiting connection
    // Frees the descriptors that the paused listener needs.
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);
    // The same connection is answered, without a new attempt by the client.
    EXPECT_EQ(Body(ReadAnswer(client)), "ok");
    ::close(client);
    EXPECT_NE(LogCount("Too many open files; trying again in 100 ms"), 0);
}

TEST_P(HttpServerTest, AcceptPolicyRefusesOnAcceptAndLogsOnce) {
    Serve([](const THttpRequest&, THttpResponse& res) { res.body = "ok"; },
          [](const std::string& ip, std::string& refusal) {
              // The text is filled in for an admitted address too; what is logged is the refusal.
              refusal = "sender " + ip + " refused";
              return ip != "127.0.0.9";
          });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(port, "/x", "127.0.0.9"), "");
    EXPECT_EQ(Body(Get(port, "/x")), "ok");
    // Three refused attempts leave one line.
    EXPECT_EQ(LogCount("sender 127.0.0.9 refused"), 1);
}

TEST_P(HttpServerTest, OversizedHeadersGet431WithoutGrowth) {
    Serve([](const THttpRequest&, THttpResponse& res) { res.body = "ok"; });
    // Client and server share this process, so the test's own buffers count towards the growth as
    // well.
    long before = ResidentKiB();
    int fd = ConnectFrom("127.0.0.1", port);
    std::string start = "GET /x HTTP/1.1\r\nHost: h\r\n";
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    // One line is 7 + 1000 + 2 = 1009 bytes, so a chunk holds 65 of them, 65585 bytes, the first
    // size to reach 64 KiB.
    std::string line = "X-Pad: " + std::string(1000, 'a') + "\r\n";
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += line;
    std::string answer;
    // 10 MiB of header lines, reading between writes so the early answer is not lost.
    for (size_t sent = 0; sent < 10u * 1024 * 1024 && answer.find("\r\n\r\n") == std::string::npos;
         sent += chunk.size()) {
        // A failed send means that the server has closed; what it answered may have been read
        // already or is fetched below.
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
        pollfd p{fd, POLLIN, 0};
        // A zero wait takes what is there and goes straight back to sending.
        while (::poll(&p, 1, 0) > 0) {
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            answer.append(buf, static_cast<size_t>(n));
        }
    }
    // The server may have answered after the last look, so it gets two more seconds.
    if (answer.find("\r\n\r\n") == std::string::npos) answer += ReadAnswer(fd, 2s);
    ::close(fd);
    EXPECT_EQ(Status(answer), 431) << answer.substr(0, 200);
    // Half of the 10 MiB on offer; a server that stored the lines would go past it.
    EXPECT_LT(ResidentKiB() - before, 5 * 1024);
    EXPECT_EQ(Body(Get(port, "/x")), "ok");
}

TEST_P(HttpServerTest, IdleAndTricklingCrowdsHoldNoThread) {
    // Far fewer threads than connections, so one that was tied to a silent peer would soon be
    // missed.
    options.eventThreads = 2;
    Serve([](const THttpRequest&, THttpResponse& res) { res.body = "ok"; });
    TCrowd crowd(port, 500, 50);
    ASSERT_EQ(crowd.Connected(), 550);
    // The crowd must be counted by the server, not just connected, before the requests mean
    // anything.
    ASSERT_TRUE(WaitUntil([&] { return server->Connections() == 550; }));
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Body(Get(port, "/x")), "ok") << i;
}

TEST_P(HttpServerTest, ASilentConnectionTimesOut) {
    options.connectionTimeoutS = 1;
    // The connection sends no request, so this handler is not reached.
    Serve([](const THttpRequest&, THttpResponse&) {});
    int fd = ConnectFrom("127.0.0.2", port);
    EXPECT_TRUE(ClosedByPeer(fd, 5s));
    ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return server->Connections() == 0; }));
}

TEST_P(HttpServerTest, StartAndStop) {
    Serve([](const THttpRequest&, THttpResponse& res) { res.body = "ok"; });
    THttpServerOptions same = options;
    // The port of the running server, so the second cannot listen on it.
    same.port = port;
    TAnyServer second(GetParam(), same, [](const THttpRequest&, THttpResponse&) {});
    std::string error;
    EXPECT_FALSE(second.Start(&error));
    EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << error;
    // A server that failed to start reports no port.
    EXPECT_EQ(second.Port(), 0);

    server->Stop();
    // A second Stop must do no harm.
    server->Stop();
    EXPECT_FALSE(server->Running());
    EXPECT_EQ(Get(port, "/x"), "");

    // A stop that arrives while the server starts neither hangs nor leaves it running.
    for (int i = 0; i < 20; ++i) {
        TAnyServer s(GetParam(), THttpServerOptions{}, [](const THttpRequest&, THttpResponse&) {});
        // Start and Stop race here, and either may come first; twenty rounds give both orders a
        // chance.
        auto starting = std::async(std::launch::async, [&] { return s.Start(); });
        s.Stop();
        starting.get();
        // If the first Stop came before the start, the server may be running now. This one comes
        // after Start has returned, so the check below holds in either order.
        s.Stop();
        EXPECT_FALSE(s.Running());
    }
}

TEST(HttpDate, WritesTheFixedFormAndReadsAllThree) {
    EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The three accepted forms name the same second: the fixed one, the one with a two-digit year,
    // where 94 means 1994, and the one that ends in the year. Outer blanks are allowed; another
    // zone, an unknown month, hour 25, a quoted tag and an empty text are refused.
    struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true},
        {"Sun Nov  6 08:49:37 1994", true},
        {" Sun, 06 Nov 1994 08:49:37 GMT ", true},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false},
        {"Sun, 06 Now 1994 08:49:37 GMT", false},
        {"Sun, 06 Nov 1994 25:49:37 GMT", false},
        {"\"6581f2a3-1000\"", false},
        {"", false},
    };
    for (const auto& c : cases) {
        std::time_t t = 0;
        EXPECT_EQ(ParseHttpDate(c.text, t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t, 784111777) << c.text;
        }
    }
    std::time_t t = 0;
    ASSERT_TRUE(ParseHttpDate("Fri, 01 Jan 2100 00:00:00 GMT", t));
    // Past 2147483647, so the result does not fit a signed 32-bit time.
    EXPECT_EQ(t, 4102444800);
}
