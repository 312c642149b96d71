/*
 * Runs the delivery check over real temporary files against a local server that maps remote paths
 * to digests. The outcome has two parts: whether the check took place, and the local files whose
 * delivered copies differ.
 */
#include "client/upload/uDeliveryCheck.h"
#include "common/uDigest.h"
#include "tests/client/upload/uDigestStandIn.h"
#include "tests/support/uTempDir.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace kastrel;
using namespace kastrel::client;
using kastrel::testing::TempDir;

TEST(DeliveryCheck, ComparesDigestsAndTrustsAServerWithoutTheCommand) {
    auto dir = TempDir("check");
    auto make = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    };
    std::string good = make("good.mp4", std::string(3000, 'g'));
    std::string bad = make("bad.mp4", std::string(3000, 'b'));
    // The server is never given a digest for this path, so gone.mp4 stands for a file that did not
    // arrive.
    std::string gone = make("gone.mp4", "x");
    kastrel::testing::TDigestStandIn server;
    server.Set("D:\\Store\\CW1\\good.mp4", FileDigest(good));
    server.Set("D:\\Store\\CW1\\bad.mp4", FileDigest(good)); // the server holds other bytes
    std::vector<TCheckItem> items = {{good, "D:\\Store\\CW1\\good.mp4"},
                                     {bad, "D:\\Store\\CW1\\bad.mp4"},
                                     {gone, "D:\\Store\\CW1\\gone.mp4"}};
    TDeliveryCheck check("127.0.0.1", server.Port(), DefaultHttpGetter());
    TCheckOutcome out = check.Check(items);
    EXPECT_TRUE(out.checked);
    // Mismatches are reported by local path, in item order; a missing remote file counts like a
    // differing one.
    EXPECT_EQ(out.mismatched, (std::vector<std::string>{bad, gone}));
    EXPECT_EQ(server.Requests(), 3);

    for (int status : {404, 403}) {
        // Only good.mp4 gets this status. The digest stored for bad.mp4 is still wrong, yet an
        // unchecked outcome must list no mismatches.
        server.Set("D:\\Store\\CW1\\good.mp4", FileDigest(good), status);
        out = check.Check(items);
        EXPECT_FALSE(out.checked) << status;
        EXPECT_TRUE(out.mismatched.empty());
    }
    TDeliveryCheck nobody("127.0.0.1", 1, DefaultHttpGetter()); // nothing listens there
    EXPECT_FALSE(nobody.Check(items).checked);
}
