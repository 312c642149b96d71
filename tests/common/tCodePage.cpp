#include "common/uCodePage.h"

#include <gtest/gtest.h>

using namespace kastrel;

TEST(CodePage, GbkRoundTripAndUtf8Identity) {
    std::string text = "D:\\课程\\第一讲.mp4";
    std::string gbk = Utf8ToCodePage(text, 936);
    EXPECT_NE(gbk, text);
    EXPECT_EQ(gbk.size(), 4 + 2 * 5 + 4); // five Chinese characters of two bytes each
    EXPECT_EQ(CodePageToUtf8(gbk, 936), text);
    EXPECT_EQ(Utf8ToCodePage(text, 65001), text);
    EXPECT_THROW(Utf8ToCodePage("\xF0\x9F\x98\x80", 936), std::runtime_error); // no GBK form
}
