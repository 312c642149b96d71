/*
 * Checks percent-encoding, the version text, the free-space query and the recursive delete, the
 * last in a temporary directory.
 */
#include "common/uConfig.h"
#include "tests/support/uTempDir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace kastrel;
using kastrel::testing::TempDir;
namespace fs = std::filesystem;

TEST(UrlEncodeUtf8, EveryByteOnceLongerThanOne) {
    EXPECT_EQ(UrlEncodeUtf8("ab"), "%61%62");
    // One byte alone passes unescaped; from two on each byte is escaped, plain letters too.
    EXPECT_EQ(UrlEncodeUtf8("a"), "a");
    EXPECT_EQ(UrlEncodeUtf8(""), "");
    EXPECT_EQ(UrlEncodeUtf8("\xE4\xB8\x8A"), "%E4%B8%8A"); // 上
    EXPECT_EQ(UrlEncodeUtf8("a b&"), "%61%20%62%26");
}

TEST(Utilities, HostAndFileFacts) {
    EXPECT_EQ(GetVersionText().size() >= 7, true);
    unsigned long long freeB = 0, total = 0;
    EXPECT_TRUE(GetDiskFree("/", freeB, total));
    EXPECT_GT(total, 0u);
    EXPECT_LE(freeB, total);
    fs::path dir = TempDir("del");
    fs::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "f.txt") << "x";
    EXPECT_TRUE(DeleteWithShell((dir / "a").string()));
    EXPECT_FALSE(fs::exists(dir / "a"));
    // The tree is gone by now, and deleting a missing path reports false.
    EXPECT_FALSE(DeleteWithShell((dir / "a").string()));
    fs::remove_all(dir);
}
