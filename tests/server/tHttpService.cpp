// The HTTP command service's front end: headers, the dispatcher, the 404 reply, AllowFrom.
#include "tests/transfer/uRecvTestKit.h"

#include "server/uHttpService.h"

#include <httplib.h>

#include <future>

#include "tests/support/uRawHttp.h"

using namespace kastrel;
using namespace kastrel::testkit;

namespace {

class HttpFront : public RecvFixture {
protected:
    // The commands are in place before the port opens. The caller has to keep the returned pointer
    // for as long as it sends requests.
    std::unique_ptr<server::THttpCommandService> Serve(TAllowList allow = TAllowList()) {
        auto http = std::make_unique<server::THttpCommandService>(std::move(allow));
        http->AddCommand("/Echo",
                         [](const server::THttpRequestInfo& r, std::string& reply) { reply = r.Param("x"); });
        http->AddCommand("/Boom", [](const server::THttpRequestInfo&, std::string&) {
            throw std::runtime_error("bad thing");
        });
        // Port 0 lets the system choose a free one, read back through Port(). ASSERT_TRUE cannot
        // be used in a function that returns a value.
        EXPECT_TRUE(http->Start("127.0.0.1", 0));
        return http;
    }
};

} // namespace

TEST_F(HttpFront, DispatchAndTheNotFoundRule) {
    auto http = Serve();
    httplib::Client cli("127.0.0.1", http->Port());
    // A registered command without parameters, an unknown one and one that throws all give the
    // same 404 text; only the log tells the exception apart.
    struct {
        const char* url;
        int status;
        std::string body;
    } cases[] = {
        {"/CheckFile", 404, "The requested URL /CheckFile RetInfo."}, // a command without parameters
        {"/Echo", 404, "The requested URL /Echo RetInfo."},
        {"/Foo?x=1", 404, "The requested URL /Foo RetInfo."},
        {"/Echo?x=hi", 200, "hi"},
        {"/eCHO?X=%E8%AF%BE", 200, "课"}, // names and parameters ignore letter case
        {"/Boom?x=1", 404, "The requested URL /Boom RetInfo."},
    };
    for (const auto& c : cases) {
        auto res = cli.Get(c.url);
        // The result is empty when no reply came, and the checks below dereference it.
        ASSERT_TRUE(res) << c.url;
        EXPECT_EQ(res->status, c.status) << c.url;
        EXPECT_EQ(res->body, c.body) << c.url;
        EXPECT_EQ(res->get_header_value("Pragma"), "no-cache");
        EXPECT_EQ(res->get_header_value("Cache-control"), "no-cache, must-revalidate");
        EXPECT_NE(res->get_header_value("Expires").find("GMT"), std::string::npos);
    }
    EXPECT_TRUE(LogHas("Http RetInfo:/Boom=bad thing"));
}

TEST_F(HttpFront, SenderOutsideAllowFromIsRefusedOnAccept) {
    auto http = Serve(TAllowList("10.0.0.0/8"));
    httplib::Client cli("127.0.0.1", http->Port());
    EXPECT_FALSE(cli.Get("/Echo?x=1"));
    EXPECT_TRUE(LogContains("HTTP connection from 127.0.0.1 refused: not in AllowFrom (10.0.0.0/8)"));
}

// A command that takes long holds a worker, not the port: the quick answers of other callers
// and a crowd of idle and trickling peers do not wait for it.
TEST_F(HttpFront, CommandsAreAnsweredWhileOthersRunAndCrowdsWait) {
    // Client and server ends live in this one process, so 550 connections take at least 1100
    // descriptors, above the common limit of 1024.
    kastrel::testing::RaiseDescriptorLimit();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Set on a worker thread and read by the test. Like the promise it is declared before http, so
    // it outlives the handler that refers to it.
    std::atomic<bool> running{false};
    auto http = std::make_unique<server::THttpCommandService>(TAllowList());
    http->AddCommand("/Slow", [&](const server::THttpRequestInfo&, std::string& reply) {
        running = true;
        released.wait();
        reply = "done";
    });
    http->AddCommand("/Echo",
                     [](const server::THttpRequestInfo& r, std::string& reply) { reply = r.Param("x"); });
    ASSERT_TRUE(http->Start("127.0.0.1", 0));
    auto slow =
        std::async(std::launch::async, [&] { return kastrel::testing::Get(http->Port(), "/Slow?a=1"); });
    // Without this wait the quick requests could be over before /Slow occupies its worker, and
    // would prove nothing.
    ASSERT_TRUE(WaitFor([&] { return running.load(); }));
    kastrel::testing::TCrowd crowd(http->Port(), 500, 50);
    ASSERT_EQ(crowd.Connected(), 550);
    for (int i = 0; i < 10; ++i) {
        std::string answer = kastrel::testing::Get(http->Port(), "/Echo?x=" + std::to_string(i));
        // The blank line before the digit makes it the start of the body, so a digit in a header
        // does not count.
        ASSERT_NE(answer.find("\r\n\r\n" + std::to_string(i)), std::string::npos) << answer;
    }
    // Let go only after the ten answers, which proves that they came while /Slow was still
    // running.
    release.set_value();
    EXPECT_NE(slow.get().find("\r\n\r\ndone"), std::string::npos);
}

TEST_F(HttpFront, TakenPortFailsToStart) {
    auto first = Serve();
    // first stays alive to the end of the test and holds the port. Start reports the conflict by
    // its result, and the service must not count as active afterwards.
    server::THttpCommandService second{TAllowList()};
    EXPECT_FALSE(second.Start("127.0.0.1", first->Port()));
    EXPECT_FALSE(second.Active());
}
