/*
 * Checks the two halves of the save path rule: the folder must exist, and enough space must be
 * free. The free space comes from a function passed in, so the limit is tested without depending
 * on the real disk.
 */
#include "client/download/uSavePathRule.h"

#include <gtest/gtest.h>

#include "tests/client/download/uDownLoadTestKit.h"

using namespace kastrel::client;

TEST(SavePathRule, ConfirmNeedsAnExistingFolderAndTwoGiBFree) {
    kastrel::testing::TDownTemp tmp;
    EXPECT_FALSE(SavePathUsable(""));
    EXPECT_FALSE(SavePathUsable((tmp / "missing").string()));
    EXPECT_TRUE(SavePathUsable(tmp.Path().string()));

    const unsigned long long GiB = 1073741824ULL;
    struct TCase {
        unsigned long long freeBytes;
        bool measured, accepted;
    } cases[] = {{GiB * 3 / 2, true, false},
                 {GiB * 5 / 2, true, true},
                 {2 * GiB - GiB / 400, true, true}, // 1.9975 GiB rounds to 2.00
                 {2 * GiB - GiB / 50, true, false}, // 1.98
                 {100 * GiB, false, false}};        // not measurable
    // The measured flag outweighs the number: the last row reports 100 GiB but is refused.
    for (const auto& c : cases) {
        // The message starts filled, so an accepted path must clear it.
        std::string message = "x";
        bool ok =
            SavePathAccepted(tmp.Path().string(), message, [&](const std::string&, unsigned long long& f) {
                f = c.freeBytes;
                return c.measured;
            });
        EXPECT_EQ(ok, c.accepted) << c.freeBytes;
        EXPECT_EQ(message, c.accepted ? "" : LOW_DISK_MESSAGE) << c.freeBytes;
    }
}
