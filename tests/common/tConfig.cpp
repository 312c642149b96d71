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
    EXPECT_EQ(UrlEncodeUtf8("a"), "a");
    EXPECT_EQ(UrlEncodeUtf8(""), "");
    EXPECT_EQ(UrlEncodeUtf8("\xE4\xB8\x8A"), "%E4%B8%8A"); // 上
    EXPECT_EQ(UrlEncodeUtf8("a b&"), "%61%20%62%26");
}

TEST(ShiftTime, MovesWithoutWrapping) {
    struct {
        long long ms;
        const char* in;
        const char* out;
    } cases[] = {
        {90000, "2024-05-01 23:59:00", "2024-05-01 24:00:30"},
        {0, "2024-05-01 08:05:09", "2024-05-01 8:05:09"},
        {999, "2024-05-01 00:00:00", "2024-05-01 0:00:00"},
        {3600000LL * 30, "d 00:00:00", "d 30:00:00"},
        {1000, "2024-05-01   10:00:00 ", "2024-05-01 10:00:01"},
        {61000, "10:00", " 10:01:01"}, // no date part
    };
    for (const auto& c : cases) EXPECT_EQ(ShiftTime(c.ms, c.in), c.out) << c.in;
    for (const char* bad : {"2024-05-01 25:00:00", "2024-05-01 noon", "2024-05-01 ", "2024-05-01 10:61:00"})
        EXPECT_THROW(ShiftTime(0, bad), std::invalid_argument) << bad;
}

TEST(Utilities, HostAndFileFacts) {
    EXPECT_EQ(GetVersionText().size() >= 7, true);
    EXPECT_EQ(GetExeBaseName(), "test_common");
    unsigned long long freeB = 0, total = 0;
    EXPECT_TRUE(GetDiskFree("/", freeB, total));
    EXPECT_GT(total, 0u);
    EXPECT_LE(freeB, total);
    fs::path dir = TempDir("del");
    fs::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "f.txt") << "x";
    EXPECT_TRUE(DeleteWithShell((dir / "a").string()));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_FALSE(DeleteWithShell((dir / "a").string()));
    SetExeDir(dir.string());
    EXPECT_EQ(GetExeDir(), dir.string() + "/");
    SetExeDir("");
    fs::remove_all(dir);
}
