/*
 * Checks which peer addresses the default list and a list given as text let in, and that malformed
 * entries throw on construction.
 */
#include "common/uAllowFrom.h"

#include <gtest/gtest.h>

using namespace kastrel;

TEST(AllowFrom, AddressesAndRanges) {
    TAllowList def;
    for (const char* ok : {"127.0.0.1", "10.1.2.3", "192.168.9.9", "172.31.0.1", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(def.Allows(ok)) << ok;
    for (const char* no : {"8.8.8.8", "172.32.0.1", "2001:db8::1", "garbage", ""})
        EXPECT_FALSE(def.Allows(no)) << no;
    TAllowList one("203.0.113.7; 198.51.100.0/24");
    EXPECT_TRUE(one.Allows("203.0.113.7"));
    EXPECT_FALSE(one.Allows("203.0.113.8"));
    EXPECT_TRUE(one.Allows("198.51.100.200"));
    // A given list replaces the default, loopback included.
    EXPECT_FALSE(one.Allows("127.0.0.1"));
    EXPECT_THROW(TAllowList("10.0.0.0/33"), std::invalid_argument);
    EXPECT_THROW(TAllowList("nonsense"), std::invalid_argument);
}
