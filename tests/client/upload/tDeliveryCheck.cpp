#include "client/upload/uDeliveryCheck.h"
#include "common/uDigest.h"
#include "tests/support/uTempDir.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <thread>

using namespace kastrel;
using namespace kastrel::client;
using kastrel::testing::TempDir;

namespace {
// A stand-in for the server's digest command: answers from a table, or with a fixed status.
class TDigestServer {
public:
    std::map<std::string, std::string> digests; // server path -> answer
    int status = 200;
    std::atomic<int> requests{0};
    TDigestServer() {
        FServer.Get("/FileDigest", [this](const httplib::Request& req, httplib::Response& res) {
            ++requests;
            res.status = status;
            auto it = digests.find(req.get_param_value("FilePath"));
            res.set_content(it == digests.end() ? "-1" : it->second, "text/plain");
        });
        FPort = FServer.bind_to_any_port("127.0.0.1");
        FThread = std::thread([this] { FServer.listen_after_bind(); });
    }
    ~TDigestServer() {
        FServer.stop();
        FThread.join();
    }
    int Port() const { return FPort; }

private:
    httplib::Server FServer;
    int FPort = 0;
    std::thread FThread;
};
} // namespace

TEST(DeliveryCheck, ComparesDigestsAndTrustsAServerWithoutTheCommand) {
    auto dir = TempDir("check");
    auto make = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    };
    std::string good = make("good.mp4", std::string(3000, 'g'));
    std::string bad = make("bad.mp4", std::string(3000, 'b'));
    std::string gone = make("gone.mp4", "x");
    TDigestServer server;
    server.digests["D:\\Store\\CW1\\good.mp4"] = FileDigest(good);
    server.digests["D:\\Store\\CW1\\bad.mp4"] = FileDigest(good); // the server holds other bytes
    std::vector<TCheckItem> items = {{good, "D:\\Store\\CW1\\good.mp4"},
                                     {bad, "D:\\Store\\CW1\\bad.mp4"},
                                     {gone, "D:\\Store\\CW1\\gone.mp4"}};
    TDeliveryCheck check("127.0.0.1", server.Port(), DefaultHttpGetter());
    TCheckOutcome out = check.Check(items);
    EXPECT_TRUE(out.checked);
    EXPECT_EQ(out.mismatched, (std::vector<std::string>{bad, gone}));
    EXPECT_EQ(server.requests, 3);

    for (int status : {404, 403}) {
        server.status = status;
        out = check.Check(items);
        EXPECT_FALSE(out.checked) << status;
        EXPECT_TRUE(out.mismatched.empty());
    }
    TDeliveryCheck nobody("127.0.0.1", 1, DefaultHttpGetter()); // nothing listens there
    EXPECT_FALSE(nobody.Check(items).checked);
}
