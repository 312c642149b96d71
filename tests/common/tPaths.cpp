#include "common/uPaths.h"

#include <gtest/gtest.h>

using namespace kastrel;

TEST(Paths, JoinInTheStyleOfTheBase) {
    EXPECT_EQ(JoinPath("D:\\Store\\CW1", "a/b.txt"), "D:\\Store\\CW1\\a\\b.txt");
    EXPECT_EQ(JoinPath("D:\\Store\\", "\\a"), "D:\\Store\\a");
    EXPECT_EQ(JoinPath("/home/rec", "a\\b"), "/home/rec/a/b");
    EXPECT_EQ(JoinPath("/home/rec/", "/x"), "/home/rec/x");
    EXPECT_EQ(IncludeTrailingSeparator("D:\\x"), "D:\\x\\");
    EXPECT_EQ(IncludeTrailingSeparator("/x"), "/x/");
    EXPECT_EQ(ExtractFileName("D:\\a\\b.mp4"), "b.mp4");
    EXPECT_EQ(ExtractFileName("/a/b.mp4"), "b.mp4");
    EXPECT_TRUE(IsWindowsPath("\\\\srv\\share"));
    EXPECT_FALSE(IsWindowsPath("/srv/share"));
}
