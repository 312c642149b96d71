// /ConvetMp4 and /QueryConvert over HTTP on 127.0.0.1: the description fetched from the
// caller, the storage root on both paths, and the replies, with a converter the test steers.
#include "tests/server/uFakeTransCoder.h"
#include "tests/support/uFreePort.h"
#include "tests/transfer/recv/uRecvTestKit.h"

#include "server/commands/uTransCodeCommands.h"
#include "server/http/uHttpService.h"
#include "transcode/uTransCode.h"

#include <httplib.h>

using namespace kastrel;
using namespace kastrel::testkit;

namespace {

// The caller's page that describes a job: one body per page path, every query recorded.
class TDescriptionServer {
public:
    TDescriptionServer() {
        // Runs on the server's own threads, so FLock guards the bodies and queries shared with the
        // test. The query is recorded before the lookup, so a request for a page that does not
        // exist is seen too.
        FServer.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(FLock);
            FQueries.push_back(req.path + "?Rid=" + req.get_param_value("Rid") +
                               (req.has_param("Sum") ? "&Sum" : ""));
            auto it = FBodies.find(req.path);
            if (it == FBodies.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "text/xml");
        });
        // Binding first makes the port known before the thread starts. The constructor then waits
        // until the server runs, so a test can use it at once.
        FPort = FServer.bind_to_any_port("127.0.0.1");
        FThread = std::thread([this] { FServer.listen_after_bind(); });
        WaitFor([this] { return FServer.is_running(); });
    }
    ~TDescriptionServer() {
        // stop ends the listening call in the thread, and only then can the join return.
        FServer.stop();
        FThread.join();
    }
    void Serve(const std::string& path, const std::string& body) {
        std::lock_guard lk(FLock);
        FBodies[path] = body;
    }
    // Returns a copy made under the lock, as a request may add to the list at the same time.
    std::vector<std::string> Queries() {
        std::lock_guard lk(FLock);
        return FQueries;
    }
    int Port() const { return FPort; }

private:
    httplib::Server FServer;
    std::thread FThread;
    std::mutex FLock;
    std::map<std::string, std::string> FBodies;
    std::vector<std::string> FQueries;
    int FPort = 0;
};

// The paths go into the XML unescaped, so they must not contain quotes, "&" or "<".
std::string Items(std::initializer_list<std::pair<std::string, std::string>> items) {
    std::string xml = "<Items>";
    for (const auto& [from, to] : items) xml += "<Item FilePath=\"" + from + "\" ToFilePath=\"" + to + "\"/>";
    return xml + "</Items>";
}

class TransCodeCommands : public RecvFixture {
protected:
    void SetUp() override {
        RecvFixture::SetUp();
        // The jobs come before the service, whose commands are registered with a reference to
        // them.
        jobs = std::make_unique<server::TTransCodeJobs>(&coder);
        http = std::make_unique<server::THttpCommandService>(TAllowList());
        server::AddTransCodeCommands(*http, *jobs, storage.get());
        ASSERT_TRUE(http->Start("127.0.0.1", 0));
        fs::create_directories(Stored("D/Courses"));
        std::ofstream(Stored("D/Courses/a.mp4")) << "a";
        std::ofstream(Stored("D/Courses/b.mp4")) << "b";
    }
    void TearDown() override {
        // Reverse order of SetUp: the service goes first because its commands use the jobs and the
        // storage, then the jobs, which use coder.
        http.reset();
        jobs.reset();
        RecvFixture::TearDown();
    }
    struct TReply {
        int status = 0;
        std::string body;
    };
    TReply Get(const std::string& target) {
        httplib::Client cli("127.0.0.1", http->Port());
        auto res = cli.Get(target.c_str());
        // No answer at all gives status 0, which no HTTP reply has.
        if (!res) return {};
        return {res->status, res->body};
    }
    // URLPath is the port directly followed by the page, as in 8080/p. The host is left out
    // because the service takes the caller's.
    TReply Convert(const std::string& page, const std::string& id = "Job1") {
        return Get("/ConvetMp4?URLPath=" + std::to_string(cms.Port()) + page + "&OnlyID=" + id);
    }

    TFakeTransCoder coder;
    std::unique_ptr<server::TTransCodeJobs> jobs;
    std::unique_ptr<server::THttpCommandService> http;
    TDescriptionServer cms;
};

} // namespace

TEST_F(TransCodeCommands, DescriptionsAndTheirReplies) {
    const std::string root = storage->Root();
    struct {
        const char* what;
        std::string body; // what the caller's page answers; "" for no page at all
        int status;
        std::string reply;
        std::string started; // the converter's Start call, "" for none
    } cases[] = {
        {"the last of two items wins, Windows paths get backslashes",
         Items({{"D:\\Courses\\a.mp4", "D:\\Courses\\a2.mp4"}, {"D:/Courses/b.mp4", "D:/Courses/b2.mp4"}}),
         200, "0", "Start 1 " + root + "/D/Courses/b.mp4 " + root + "/D/Courses/b2.mp4 000"},
        {"a POSIX path keeps its separators", Items({{root + "/D/Courses/a.mp4", root + "/D/out.mp4"}}), 200,
         "0", "Start 1 " + root + "/D/Courses/a.mp4 " + root + "/D/out.mp4 000"},
        {"missing source: empty body", Items({{"D:\\Courses\\none.mp4", "D:\\x.mp4"}}), 200, "", ""},
        {"source outside the storage root: as missing", Items({{"/etc/hostname", "D:\\x.mp4"}}), 200, "", ""},
        {"target outside the storage root: its code", Items({{"D:\\Courses\\a.mp4", "/tmp/x.mp4"}}), 200,
         std::to_string(TC_TARGET_OUTSIDE_STORAGE), ""},
        {"no item", "<Items><Other FilePath=\"D:\\Courses\\a.mp4\" ToFilePath=\"D:\\x.mp4\"/></Items>", 200,
         "", ""},
        {"not XML", "<<<", 200, "", ""},
        {"no page", "", 200, "", ""},
        {"an item without its target: the error reply",
         "<Items><Item FilePath=\"D:\\Courses\\a.mp4\"/></Items>", 404,
         "The requested URL /ConvetMp4 RetInfo.", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh converter, job table and service, so the first job is number 1
        // again and the row count starts at 0. Only the description server is shared.
        TFakeTransCoder fake;
        server::TTransCodeJobs table(&fake);
        server::THttpCommandService service{TAllowList()};
        server::AddTransCodeCommands(service, table, storage.get());
        ASSERT_TRUE(service.Start("127.0.0.1", 0));
        // A page of its own for each case, so the "no page" case cannot be answered with an
        // earlier body.
        const std::string page = "/cms/Job" + std::to_string(++n) + ".aspx";
        if (!c.body.empty()) cms.Serve(page, c.body);
        httplib::Client cli("127.0.0.1", service.Port());
        auto res = cli.Get(
            ("/ConvetMp4?URLPath=" + std::to_string(cms.Port()) + page + "&OnlyID=R" + std::to_string(n))
                .c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.reply);
        auto calls = fake.Calls();
        std::string started;
        for (const auto& call : calls)
            if (call.rfind("Start", 0) == 0) started = call;
        EXPECT_EQ(started, c.started);
        // Only an accepted job leaves a row in the table. Each kind of refusal leaves it empty.
        EXPECT_EQ(table.Rows().size(), c.reply == "0" ? 1u : 0u);
        // The job's OnlyID is passed on as Rid, together with a Sum parameter. The page is asked
        // in every case, even where it answers 404.
        EXPECT_EQ(cms.Queries().back(), page + "?Rid=R" + std::to_string(n) + "&Sum");
    }
    EXPECT_TRUE(LogHas("进行Mp4转码"));
    EXPECT_TRUE(LogHas("URLPath:" + std::to_string(cms.Port()) + "/cms/Job1.aspx"));
    EXPECT_TRUE(LogContains("source /etc/hostname refused: outside the storage root"));
    EXPECT_TRUE(LogContains("target /tmp/x.mp4 refused"));
    // R7 is the seventh case, "not XML": text that cannot be parsed is logged like a description
    // without an item.
    EXPECT_TRUE(LogContains("R7: no Item with a source in the description from 127.0.0.1:"));
    EXPECT_TRUE(LogContains("Http RetInfo:/ConvetMp4=Item without FilePath or ToFilePath"));
}

TEST_F(TransCodeCommands, TheDescriptionComesOnlyFromTheCallersHost) {
    cms.Serve("/p", Items({{"D:\\Courses\\a.mp4", "D:\\Courses\\a2.mp4"}}));
    const std::string port = std::to_string(cms.Port());
    for (const std::string& urlPath : {port + "@127.0.0.2/p", port + "/p?x=1", port + "/p#f", port + "/p q",
                                       std::string("99999/p"), std::string("/p"), std::string("")}) {
        // Encoded, so that "?", "#" and "@" arrive as part of the value and do not cut up the
        // outer request.
        auto r = Get("/ConvetMp4?URLPath=" + httplib::detail::encode_query_param(urlPath) + "&OnlyID=J");
        EXPECT_EQ(r.status, 200) << urlPath;
        EXPECT_EQ(r.body, "") << urlPath;
    }
    // The refusal has to come before the fetch: the page must not have been asked even once.
    EXPECT_TRUE(cms.Queries().empty());
    EXPECT_TRUE(LogContains("URLPath refused"));
    // The same page without additions is accepted, which shows that the additions caused the
    // refusals.
    EXPECT_EQ(Get("/ConvetMp4?URLPath=" + port + "/p&OnlyID=J").body, "0");
}

TEST_F(TransCodeCommands, QueryConvertAnswersProgressAndRemovesAtTheEnd) {
    cms.Serve("/p", Items({{"D:\\Courses\\a.mp4", "D:\\Courses\\a2.mp4"}}));
    ASSERT_EQ(Convert("/p", "Job1").body, "0");
    EXPECT_EQ(Get("/QueryConvert?OnlyID=Job1").body, "0");
    // 1 is the number of the converter's first job, while the HTTP side knows the job by its
    // OnlyID.
    coder.SetProgress(1, 40);
    // The ID is found regardless of case: "job1" reaches the job started as "Job1".
    EXPECT_EQ(Get("/QueryConvert?OnlyID=job1").body, "40");
    coder.SetProgress(1, 100);
    // Reporting 100 also ends the job for callers, so the same query answers -1 the next time.
    EXPECT_EQ(Get("/QueryConvert?OnlyID=Job1").body, "100");
    EXPECT_EQ(Get("/QueryConvert?OnlyID=Job1").body, "-1");
    // The row itself stays in the table, marked as done.
    EXPECT_EQ(jobs->Rows().at(0).done, "1");
    EXPECT_TRUE(LogHas("查询转码进度"));
}
