// The HTTP command service's front end: headers, the dispatcher, the 404 reply, AllowFrom.
#include "tests/transfer/uRecvTestKit.h"

#include "server/uHttpService.h"

#include <httplib.h>

using namespace kastrel;
using namespace kastrel::testkit;

namespace {

class HttpFront : public RecvFixture {
protected:
    std::unique_ptr<server::THttpCommandService> Serve(TAllowList allow = TAllowList()) {
        auto http = std::make_unique<server::THttpCommandService>(std::move(allow), TAllowList(""));
        http->AddCommand("/Echo",
                         [](const server::THttpRequestInfo& r, std::string& reply) { reply = r.Param("x"); });
        http->AddCommand("/Boom", [](const server::THttpRequestInfo&, std::string&) {
            throw std::runtime_error("bad thing");
        });
        EXPECT_TRUE(http->Start("127.0.0.1", 0));
        return http;
    }
};

} // namespace

TEST_F(HttpFront, DispatchAndTheNotFoundRule) {
    auto http = Serve();
    httplib::Client cli("127.0.0.1", http->Port());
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
        ASSERT_TRUE(res) << c.url;
        EXPECT_EQ(res->status, c.status) << c.url;
        EXPECT_EQ(res->body, c.body) << c.url;
        EXPECT_EQ(res->get_header_value("Pragma"), "no-cache");
        EXPECT_EQ(res->get_header_value("Cache-control"), "no-cache, must-revalidate");
        EXPECT_NE(res->get_header_value("Expires").find("GMT"), std::string::npos);
    }
    EXPECT_TRUE(LogHas("Http RetInfo:/Boom=bad thing"));
}

TEST_F(HttpFront, SenderOutsideAllowFromIsRefused) {
    auto http = Serve(TAllowList("10.0.0.0/8"));
    httplib::Client cli("127.0.0.1", http->Port());
    auto res = cli.Get("/Echo?x=1");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_TRUE(LogContains("HTTP request /Echo from 127.0.0.1 refused: not in HttpAllowFrom or AllowFrom"));
}

TEST_F(HttpFront, TakenPortFailsToStart) {
    auto first = Serve();
    server::THttpCommandService second{TAllowList(), TAllowList()};
    EXPECT_FALSE(second.Start("127.0.0.1", first->Port()));
    EXPECT_FALSE(second.Active());
}
