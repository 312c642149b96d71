// The save path's free-space rule: GiB rounded to two decimals, at least 2.00.
#include <gtest/gtest.h>

#include "client/shell/uSavePathRule.h"
#include "tests/client/upload/uUploadFakes.h"

using namespace kastrel::client;

TEST(SavePathRule, TwoGiBAfterRounding) {
    constexpr long long GiB = 1073741824LL;
    // -1 is what SavePathFreeBytes returns for a missing folder, so it has to be refused just like
    // a full disk. The limit lies at 1.995 GiB, where two-decimal rounding reaches 2.00.
    struct TCase {
        long long bytes;
        bool ok;
    } cases[] = {{-1, false},
                 {0, false},
                 {GiB + GiB / 2, false},
                 {2 * GiB - GiB / 100, false}, // 1.99
                 {2 * GiB - GiB / 1000, true}, // 1.999 rounds to 2.00
                 {2 * GiB, true},
                 {2 * GiB + GiB / 2, true}};
    for (const TCase& c : cases) EXPECT_EQ(SavePathHasRoom(c.bytes), c.ok) << c.bytes;
}

TEST(SavePathRule, MeasuresARealFolder) {
    kastrel::testing::TTempFolder tmp;
    EXPECT_GT(SavePathFreeBytes(tmp.Path()), 0);
    // The missing path is not created, nor measured through its existing parent.
    EXPECT_EQ(SavePathFreeBytes(tmp.Sub("missing/deeper")), -1);
}
