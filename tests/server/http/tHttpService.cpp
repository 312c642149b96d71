// The HTTP command service's front end: headers, the dispatcher, the 404 reply, the allow-lists,
// the file branch.
#include "tests/server/uCommandTestKit.h"

#include "server/http/uHttpService.h"

#include <httplib.h>

#include <future>

#include "common/uHttpClient.h"
#include "tests/support/uRawHttp.h"

using namespace kastrel;
using namespace kastrel::testkit;

namespace {

// Tests the command service at two levels. HttpFront starts it on a loopback port and talks to it
// over sockets, which covers dispatch, refusal on accept, busy workers and full connection tables.
// FrontEndRules mostly passes built requests straight to Answer, so a sender address can be chosen
// freely. Both register tiny commands whose replies or counters show whether they ran. Two lists
// run through the tests: the first opens commands and files, the second only the commands marked
// for upload senders.
class HttpFront : public RecvFixture {
protected:
    std::unique_ptr<server::THttpCommandService> Serve(TAllowList allow = TAllowList()) {
        auto http = std::make_unique<server::THttpCommandService>(std::move(allow), TAllowList(""));
        http->AddCommand("/Echo",
                         [](const server::THttpRequestInfo& r, std::string& reply) { reply = r.Param("x"); });
        // Throws so that the dispatcher's handling can be seen: the caller gets the same 404 as
        // for an unknown command.
        http->AddCommand("/Boom", [](const server::THttpRequestInfo&, std::string&) {
            throw std::runtime_error("bad thing");
        });
        // Port 0 lets the system choose a free port, which the tests read back with Port(). EXPECT
        // is needed here because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(http->Start("127.0.0.1", 0));
        return http;
    }
};

} // namespace

// The 404 body names the document as asked but without its parameters: /Foo?x=1 gives "/Foo". A
// registered command without any parameter is not run either, so /Echo fails where /Echo?x=hi
// answers hi.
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
        // The result is empty when no answer came at all, so this must stop the test before the
        // lines below dereference it.
        ASSERT_TRUE(res) << c.url;
        EXPECT_EQ(res->status, c.status) << c.url;
        EXPECT_EQ(res->body, c.body) << c.url;
        EXPECT_EQ(res->get_header_value("Pragma"), "no-cache");
        EXPECT_EQ(res->get_header_value("Cache-control"), "no-cache, must-revalidate");
        EXPECT_NE(res->get_header_value("Expires").find("GMT"), std::string::npos);
    }
    // The exception's text goes to the log only; the body checked above does not contain it.
    EXPECT_TRUE(LogHas("Http RetInfo:/Boom=bad thing"));
}

TEST_F(HttpFront, SenderOutsideAllowFromIsRefusedOnAccept) {
    auto http = Serve(TAllowList("10.0.0.0/8"));
    httplib::Client cli("127.0.0.1", http->Port());
    // The connection ends without any HTTP answer, so there is no result to read, not even a 403.
    // A 403 is for senders who pass the check on accept but may not have the document.
    EXPECT_FALSE(cli.Get("/Echo?x=1"));
    EXPECT_TRUE(LogContains(
        "HTTP connection from 127.0.0.1 refused: not in HttpAllowFrom or AllowFrom (10.0.0.0/8; )"));
}

// A command that takes long holds a worker, not the port: the quick answers of other callers
// and a crowd of idle and trickling peers do not wait for it.
TEST_F(HttpFront, CommandsAreAnsweredWhileOthersRunAndCrowdsWait) {
    // Both ends of the 550 connections live in this process, which takes some 1100 descriptors,
    // more than the common soft limit of 1024.
    kastrel::testing::RaiseDescriptorLimit();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> running{false};
    auto http = std::make_unique<server::THttpCommandService>(TAllowList(), TAllowList(""));
    http->AddCommand("/Slow", [&](const server::THttpRequestInfo&, std::string& reply) {
        // Set before the wait, so the test knows that a worker is really held before it adds the
        // crowd.
        running = true;
        released.wait();
        reply = "done";
    });
    http->AddCommand("/Echo",
                     [](const server::THttpRequestInfo& r, std::string& reply) { reply = r.Param("x"); });
    ASSERT_TRUE(http->Start("127.0.0.1", 0));
    auto slow =
        std::async(std::launch::async, [&] { return kastrel::testing::Get(http->Port(), "/Slow?a=1"); });
    ASSERT_TRUE(WaitFor([&] { return running.load(); }));
    kastrel::testing::TCrowd crowd(http->Port(), 500, 50);
    ASSERT_EQ(crowd.Connected(), 550);
    // Each request carries another number, so an answer that belongs to a different request would
    // be noticed.
    for (int i = 0; i < 10; ++i) {
        std::string answer = kastrel::testing::Get(http->Port(), "/Echo?x=" + std::to_string(i));
        ASSERT_NE(answer.find("\r\n\r\n" + std::to_string(i)), std::string::npos) << answer;
    }
    // Must come before slow.get(), which would otherwise wait forever for a handler that is itself
    // waiting for this.
    release.set_value();
    EXPECT_NE(slow.get().find("\r\n\r\ndone"), std::string::npos);
}

// The first service has to stay alive while the second tries its port. The failure is reported by
// the return value, and the second service stays inactive.
TEST_F(HttpFront, TakenPortFailsToStart) {
    auto first = Serve();
    server::THttpCommandService second{TAllowList(), TAllowList()};
    EXPECT_FALSE(second.Start("127.0.0.1", first->Port()));
    EXPECT_FALSE(second.Active());
}

namespace {

// The front end's rules apart from any transport: which list a document needs, and the
// file branch before every command.
class FrontEndRules : public RecvFixture {
protected:
    std::unique_ptr<server::THttpCommandService> Service() {
        auto s = std::make_unique<server::THttpCommandService>(TAllowList("127.0.0.1"),
                                                               TAllowList("10.0.0.0/8"), storage.get());
        // Only counts, and deletes nothing. A count of 0 at the end of a test proves that the
        // command was never reached.
        s->AddCommand("/DeleteCourseware", [this](const server::THttpRequestInfo&, std::string& reply) {
            ++deletes;
            reply = "0";
        });
        // The Upload trait opens this command to the second list as well; /DeleteCourseware has no
        // such trait and is refused there.
        s->AddCommand(
            "/Digest", [](const server::THttpRequestInfo&, std::string& reply) { reply = "d"; },
            server::TCommandTraits{server::ECommandCaller::Upload});
        return s;
    }
    int deletes = 0;
};

} // namespace

TEST_F(FrontEndRules, EachDocumentNeedsItsList) {
    fs::create_directories(Stored("D/C"));
    std::ofstream(Stored("D/C/a.txt")) << "file";
    auto s = Service();
    struct {
        std::string document, ip;
        std::vector<std::pair<std::string, std::string>> params;
        int status;
        std::string body;
    } cases[] = {
        {"/Digest", "10.1.2.3", {{"x", "1"}}, 200, "d"},  // the upload's own command: AllowFrom
        {"/digest", "127.0.0.1", {{"x", "1"}}, 200, "d"}, // and the CMS
        {"/DeleteCourseware", "10.1.2.3", {{"Path", "D:\\C"}}, 403, "Forbidden"},
        {"/Digest", "10.1.2.3", {{"Path", "D:\\C\\a.txt"}}, 200, "d"}, // no file branch for a recording PC
        {"/Other", "10.1.2.3", {{"Path", "D:\\C\\a.txt"}}, 403, "Forbidden"},
        {"/Digest", "192.168.1.1", {{"x", "1"}}, 403, "Forbidden"}, // in neither list
    };
    for (const auto& c : cases) {
        auto a = s->Answer(Request(c.document, c.params, c.ip));
        EXPECT_EQ(a.status, c.status) << c.document << " " << c.ip;
        EXPECT_EQ(a.body, c.body) << c.document << " " << c.ip;
        // A served file is reported through filePath and not through body, so an empty path shows
        // that no file was chosen.
        EXPECT_TRUE(a.filePath.empty());
    }
    EXPECT_EQ(deletes, 0);
    EXPECT_TRUE(LogContains(
        "HTTP request /DeleteCourseware from 10.1.2.3 refused: not in HttpAllowFrom (127.0.0.1)"));
    // On accept the document is not known yet, so being in either list is enough. Answer then
    // decides for each document.
    EXPECT_TRUE(s->AcceptsPeer("10.9.9.9"));
    EXPECT_FALSE(s->AcceptsPeer("192.168.1.1"));
}

TEST_F(FrontEndRules, PagesAnswerTheirOwnListBesidesHttpAllowFromAndCommandNothing) {
    fs::create_directories(Stored("D/C"));
    std::ofstream(Stored("D/C/a.txt")) << "file";
    auto s = Service();
    // The page brings a third list of its own. It opens this page and the connection to
    // 192.168.5.x, but no command and no file.
    s->AddPage(
        "/status", [](const server::THttpRequestInfo&, server::THttpAnswer& a) { a.body = "page"; },
        TAllowList("192.168.5.0/24"));
    struct {
        std::string document, ip;
        std::vector<std::pair<std::string, std::string>> params;
        int status;
        std::string body, label;
    } cases[] = {
        {"/status", "192.168.5.7", {}, 200, "page", "/status"},   // the page's own list
        {"/STATUS", "127.0.0.1", {}, 200, "page", "/status"},     // HttpAllowFrom
        {"/status", "10.1.2.3", {}, 403, "Forbidden", "/status"}, // AllowFrom reads no page
        {"/DeleteCourseware", "192.168.5.7", {{"Path", "D:\\C"}}, 403, "Forbidden", "/DeleteCourseware"},
        {"/Anything", "192.168.5.7", {{"Path", "D:\\C\\a.txt"}}, 403, "Forbidden", "other"}, // nor a file
        {"/status", "127.0.0.1", {{"Path", "D:\\C\\a.txt"}}, 200, "", "file"}, // the file branch goes first
        {"/nothing",
         "127.0.0.1",
         {{"x", "1"}},
         404,
         server::THttpCommandService::NotFoundBody("/nothing"),
         "other"},
    };
    for (const auto& c : cases) {
        auto a = s->Answer(Request(c.document, c.params, c.ip));
        EXPECT_EQ(a.status, c.status) << c.document << " " << c.ip;
        EXPECT_EQ(a.body, c.body) << c.document << " " << c.ip;
        // Known documents are labelled with their registered spelling, so /STATUS becomes /status.
        // Files share the label "file" and unknown names "other", so callers cannot create new
        // labels by asking for invented names.
        EXPECT_EQ(a.label, c.label) << c.document << " " << c.ip;
    }
    EXPECT_EQ(deletes, 0);
    EXPECT_TRUE(s->AcceptsPeer("192.168.5.9"));
    EXPECT_FALSE(s->AcceptsPeer("192.168.6.9"));
}

TEST_F(FrontEndRules, FileBranchComesFirstAndStaysInTheRoots) {
    fs::create_directories(Stored("D/C"));
    std::ofstream(Stored("D/C/a.txt")) << "file";
    std::ofstream(dir / "secret.txt") << "secret";
    // The link itself lies inside the root and only its target is outside, so comparing the path's
    // text would not be enough to refuse it.
    fs::create_symlink(dir / "secret.txt", Stored("D/C/link.txt"));
    auto s = Service();
    struct {
        std::string document, path, file;
        int status;
    } cases[] = {
        {"/DeleteCourseware", "D:\\C\\a.txt", Stored("D/C/a.txt").string(), 200}, // served, nothing deleted
        {"/Anything", "D:/C/a.txt", Stored("D/C/a.txt").string(), 200},
        {"/Anything", Stored("D/C/a.txt").string(), Stored("D/C/a.txt").string(), 200},
        {"/Anything", "D:\\C", "", 404},                       // a folder is no file
        {"/Anything", (dir / "secret.txt").string(), "", 404}, // outside the root
        {"/Anything", "D:\\C\\link.txt", "", 404},             // a symlink out of it
        {"/Anything", "D:\\C\\..\\..\\..\\secret.txt", "", 404},
    };
    for (const auto& c : cases) {
        auto a = s->Answer(Request(c.document, {{"Path", c.path}}));
        // A path that is refused gets the same 404 as a folder; the reason is found only in the
        // log.
        EXPECT_EQ(a.status, c.status) << c.path;
        EXPECT_EQ(a.filePath, c.file) << c.path;
    }
    EXPECT_EQ(deletes, 0);
    EXPECT_EQ(s->Answer(Request("/Anything", {{"Path", "D:\\C\\a.txt"}})).contentType, "text/plain");
    EXPECT_TRUE(
        LogContains("HTTP file " + (dir / "secret.txt").string() + " refused: outside the storage root"));
}

TEST_F(FrontEndRules, FileBranchAnswersHeadAndSingleRangesFromTheFile) {
    // 3145738 bytes: three whole MiB and 10 more. The range 3145728- therefore returns the last 10
    // bytes, and one that starts at 3145738 is just past the end and gets 416.
    std::string data(3 * 1048576 + 10, '\0');
    // i / 65536 makes each MiB differ from the others: byte 0 is 0 and byte 1048576 is 16, so a
    // piece read from the wrong offset does not match.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 65536);
    fs::create_directories(Stored("D/C"));
    std::ofstream(Stored("D/C/big.mp4"), std::ios::binary) << data;
    server::THttpCommandService s(TAllowList("127.0.0.1"), TAllowList("127.0.0.2"), storage.get());
    ASSERT_TRUE(s.Start("127.0.0.1", 0));
    const std::string target = "/Video?Path=D:%5CC%5Cbig.mp4";
    auto ask = [&](const std::string& method, const std::string& range,
                   const std::string& from = "127.0.0.1") {
        // A raw exchange shows status line and headers exactly as sent. The from address decides
        // which list the caller falls under.
        return ExchangeToClose(s.Port(),
                               method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                   (range.empty() ? "" : "Range: bytes=" + range + "\r\n") + "\r\n",
                               from);
    };
    auto body = [](const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); };
    const std::string size = std::to_string(data.size());

    std::string head = ask("HEAD", "");
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: " + size + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: video/mp4"), std::string::npos) << head;
    EXPECT_NE(head.find("Pragma: no-cache"), std::string::npos) << head;
    // HEAD announces the full length but must send no body.
    EXPECT_EQ(body(head), "");

    std::string part = ask("GET", "1048576-2097151");
    EXPECT_EQ(part.rfind("HTTP/1.1 206", 0), 0u) << part.substr(0, 200);
    EXPECT_NE(part.find("Content-Range: bytes 1048576-2097151/" + size), std::string::npos);
    // EXPECT_TRUE on a comparison, since EXPECT_EQ would print up to a megabyte of binary data on
    // failure.
    EXPECT_TRUE(body(part) == data.substr(1048576, 1048576));

    std::string tail = ask("GET", "3145728-");
    EXPECT_TRUE(body(tail) == data.substr(3145728));
    std::string beyond = ask("GET", size + "-");
    EXPECT_EQ(beyond.rfind("HTTP/1.1 416", 0), 0u) << beyond;

    THttpClient client;
    std::string whole;
    ASSERT_TRUE(client.Get("http://127.0.0.1:" + std::to_string(s.Port()) + target, whole).ok);
    EXPECT_TRUE(whole == data);
    // A recording PC (AllowFrom only) gets no file.
    EXPECT_EQ(ask("GET", "", "127.0.0.2").rfind("HTTP/1.1 403", 0), 0u);
}

// Upload senders may call this port too; a crowd of them trickling request heads from many
// addresses holds every place the total allows, and the CMS is still answered.
TEST_F(HttpFront, TheCmsIsAnsweredWhileSendersHoldEveryOtherPlace) {
    RaiseDescriptorLimit();
    THttpServerOptions tuning = server::THttpCommandService::DefaultTuning();
    tuning.maxPerAddress = 4;
    // The crowd of 20 is larger than this total, so the senders fill all the room they can get.
    tuning.maxConnections = 16;
    // With no refusal answers allowed, a sender without a place sees an empty reply, as checked
    // below, and not an error status.
    tuning.maxRefusalAnswers = 0;
    server::THttpCommandService http(TAllowList("127.0.0.1"), TAllowList("127.0.0.0/8"), nullptr, tuning);
    http.AddCommand("/Echo",
                    [](const server::THttpRequestInfo& r, std::string& reply) { reply = r.Param("x"); });
    ASSERT_TRUE(http.Start("127.0.0.1", 0));
    kastrel::testing::TCrowd crowd(http.Port(), 0, 20, 4, std::chrono::milliseconds(200));
    EXPECT_EQ(kastrel::testing::Get(http.Port(), "/Echo?x=1", "127.0.0.30"), ""); // a sender: no room
    // These requests come from the address in the first list, which still finds a place although
    // the sender just before did not. Five in a row show that this was no lucky gap.
    for (int i = 0; i < 5; ++i) {
        std::string answer = kastrel::testing::Get(http.Port(), "/Echo?x=" + std::to_string(i));
        EXPECT_NE(answer.find("\r\n\r\n" + std::to_string(i)), std::string::npos) << answer;
    }
}
