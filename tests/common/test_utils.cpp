/*
 * Exercises the encoding, time, ini, code-page, path, address-list and file helpers mostly as
 * pairs of input and expected result. The tests that need the disk take a folder from TempDir and
 * remove it as their last step. The ini test also reads its changes back through a second object,
 * so that they are seen to have reached the file. The last test changes the program folder, which
 * is state shared by the whole process.
 */
#include "common/uAllowFrom.h"
#include "common/uCodePage.h"
#include "common/uConfig.h"
#include "common/uIniFile.h"
#include "common/uPaths.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace kastrel;
namespace fs = std::filesystem;

namespace {
// The process id keeps parallel runs apart and the tag keeps tests of one run apart. Anything left
// under the same name by an earlier run is removed, so the folder starts empty.
fs::path TempDir(const std::string& tag) {
    fs::path p = fs::temp_directory_path() / ("kastrel-" + tag + "-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}
} // namespace

// A text of one byte comes back as it is, while in a longer one even plain letters are encoded:
// "a" stays "a", but "ab" becomes "%61%62".
TEST(UrlEncodeUtf8, EveryByteOnceLongerThanOne) {
    EXPECT_EQ(UrlEncodeUtf8("ab"), "%61%62");
    EXPECT_EQ(UrlEncodeUtf8("a"), "a");
    EXPECT_EQ(UrlEncodeUtf8(""), "");
    EXPECT_EQ(UrlEncodeUtf8("\xE4\xB8\x8A"), "%E4%B8%8A"); // 上
    EXPECT_EQ(UrlEncodeUtf8("a b&"), "%61%20%62%26");
}

// Hours run past 24 and the date text is never advanced: 23:59:00 plus 90000 ms is 24:00:30 on the
// same day, and 30 hours from midnight is 30:00:00. The hour loses its leading zero, a part of a
// second is dropped (999 ms adds nothing), and a missing date leaves the space before the time.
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

TEST(IniFile, RulesOfTheFile) {
    fs::path dir = TempDir("ini");
    std::string path = (dir / "Prog.ini").string();
    {
        // The inner scope closes the stream, so the text is on disk before TIniFile opens it.
        std::ofstream f(path);
        f << "[Upload]\nPort=abc\nCount=12\nFlag=2\nOff=0\nName=Room 1\n";
    }
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadInteger("Upload", "Port", 1010), 1010); // not a number: default
    EXPECT_EQ(ini.ReadInteger("upload", "COUNT", 0), 12);     // names ignore case
    EXPECT_TRUE(ini.ReadBool("Upload", "Flag", false));       // any non-zero is true
    EXPECT_FALSE(ini.ReadBool("Upload", "Off", true));
    EXPECT_TRUE(ini.ReadBool("Upload", "Missing", true));
    EXPECT_EQ(ini.ReadString("Upload", "Name", ""), "Room 1");
    EXPECT_FALSE(ini.HasSection("Debug"));
    ini.WriteBool("Debug", "Debug", true);
    ini.WriteInteger("Upload", "Port", 2020);
    ini.Save();

    // A new object sees only what Save wrote: the added section, the replaced port and the
    // untouched name.
    TIniFile again(path);
    EXPECT_EQ(again.ReadString("Debug", "Debug", ""), "1");
    EXPECT_EQ(again.ReadInteger("Upload", "Port", 0), 2020);
    EXPECT_EQ(again.ReadString("Upload", "Name", ""), "Room 1");
    fs::remove_all(dir);
}

TEST(CodePage, GbkRoundTripAndUtf8Identity) {
    std::string text = "D:\\课程\\第一讲.mp4";
    std::string gbk = Utf8ToCodePage(text, 936);
    EXPECT_NE(gbk, text);
    // In bytes: 4 for the drive and separators, 10 for the characters and 4 for ".mp4", 18 in all,
    // against 23 in UTF-8.
    EXPECT_EQ(gbk.size(), 4 + 2 * 5 + 4); // five Chinese characters of two bytes each
    EXPECT_EQ(CodePageToUtf8(gbk, 936), text);
    // Code page 65001 is UTF-8 itself, so the text must come back unchanged.
    EXPECT_EQ(Utf8ToCodePage(text, 65001), text);
    EXPECT_THROW(Utf8ToCodePage("\xF0\x9F\x98\x80", 936), std::runtime_error); // no GBK form
}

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
    EXPECT_FALSE(one.Allows("127.0.0.1"));
    // An IPv4 prefix has at most 32 bits; a bad entry throws at construction and is not skipped.
    EXPECT_THROW(TAllowList("10.0.0.0/33"), std::invalid_argument);
    EXPECT_THROW(TAllowList("nonsense"), std::invalid_argument);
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
    // Deleting what is already gone reports false.
    EXPECT_FALSE(DeleteWithShell((dir / "a").string()));
    SetExeDir(dir.string());
    EXPECT_EQ(GetExeDir(), dir.string() + "/");
    // The setting would outlive this test, so it is changed before the folder it names is removed.
    SetExeDir("");
    fs::remove_all(dir);
}
