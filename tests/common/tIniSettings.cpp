// Settings an operator typed: every value that cannot be used is logged once with the file,
// section, key, the value read and the value used; nothing is wrapped or clipped.
#include "common/uIniSettings.h"

#include "common/uIniFile.h"
#include "common/uLog.h"
#include "tests/support/uTempDir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace kastrel;

namespace {

// Binary mode keeps line ends as they are on disk; a file that cannot be opened gives an empty
// string.
std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Searching on from at + 1, not from the end of the match, counts overlapping matches too: "aa" is
// found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

} // namespace

// Reads happen in two rounds, before and after a log is installed, and the checks look at the log
// file's text, so a report must survive the wait and still appear once.
TEST(IniSettings, UnusableValuesAreReportedOnceWithWhatWasReadAndWhatIsUsed) {
    auto dir = kastrel::testing::TempDir("ini-settings");
    const std::string path = (dir / "Any.ini").string();
    {
        std::ofstream f(path);
        f << "[Upload]\nPort=23212x\nUDPPort=-1\nBig=65536\nGood=1031\nOff=0\n"
             "[HttpServer]\nPort=abc\n[System]\nCodePage=1234\nGbk=936\n"
             "[Debug]\nLogKeepDays=forever\nTrackDebug=yes\nDebug=0\n";
    }
    // got is filled by the reader call inside each row; long long holds ports, day counts and
    // booleans alike, so false is compared as 0.
    struct TCase {
        const char* section;
        const char* key;
        long long got;
        long long expected;
        const char* line; // "" when the value is used as it is
    };
    // Off=0 is read twice below: with true as the last argument 0 is accepted without a report,
    // without it the default 9701 is used and reported.
    TIniFile ini(path);
    // Before any log exists: the reports wait for it.
    const TCase cases[] = {
        {"Upload", "Port", ReadPortSetting(ini, "Upload", "Port", 1010), 1010,
         "[Upload] Port=23212x is not usable (a port is 1..65535): using 1010"},
        {"Upload", "UDPPort", ReadPortSetting(ini, "Upload", "UDPPort", 1031), 1031,
         "[Upload] UDPPort=-1 is not usable (a port is 1..65535): using 1031"},
        {"Upload", "Big", ReadPortSetting(ini, "Upload", "Big", 7), 7,
         "[Upload] Big=65536 is not usable (a port is 1..65535): using 7"},
        {"Upload", "Good", ReadPortSetting(ini, "Upload", "Good", 7), 1031, ""},
        {"Upload", "Off", ReadPortSetting(ini, "Upload", "Off", 9701, true), 0, ""},
        {"Upload", "Off", ReadPortSetting(ini, "Upload", "Off", 9701), 9701,
         "[Upload] Off=0 is not usable (a port is 1..65535): using 9701"},
        {"HttpServer", "Port", ReadPortSetting(ini, "HttpServer", "Port", 9700), 9700,
         "[HttpServer] Port=abc is not usable (a port is 1..65535): using 9700"},
        {"System", "CodePage", ReadCodePageSetting(ini, "System", "CodePage", 65001), 65001,
         "[System] CodePage=1234 is not usable (not a code page this machine converts, such as 65001 or "
         "936): "
         "using 65001"},
        {"System", "Gbk", ReadCodePageSetting(ini, "System", "Gbk", 65001), 936, ""},
        {"Debug", "LogKeepDays", ReadLogKeepDays(path), 30,
         "[Debug] LogKeepDays=forever is not usable (not a whole number): using 30"},
        {"Debug", "TrackDebug", ReadBoolSetting(ini, "Debug", "TrackDebug", false), 0,
         "[Debug] TrackDebug=yes is not usable (1 for yes, 0 for no): using 0"},
        {"Debug", "Debug", ReadBoolSetting(ini, "Debug", "Debug", true), 0, ""},
        {"Debug", "Missing", ReadIntSetting(ini, "Debug", "Missing", 5, 0, 9), 5, ""},
    };
    // Must stay below the table, whose rows call the readers as they are initialised; installed
    // earlier, the log would leave the waiting of reports untested.
    TLog log(dir.string(), "Any_");
    InstallLogging(&log, nullptr, "Any:");
    // Read again, as the programs do at start: still one line each.
    ReadPortSetting(ini, "Upload", "Port", 1010);
    // Takes the path and not ini, so the repeat has to be recognised without a shared TIniFile.
    ReadLogKeepDays(path);
    // log is a local object, so it is taken out of use before it goes out of scope.
    InstallLogging(nullptr, nullptr, "Any:");
    const std::string text = ReadAll(log.TodayFile());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + " " + c.key);
        EXPECT_EQ(c.got, c.expected);
        if (*c.line) {
            EXPECT_EQ(Count(text, path + " " + c.line), 1u) << text;
        }
    }
    // Eight rows expect a line. The total also catches a report for a row that expects none, such
    // as Good=1031 or the absent Missing.
    EXPECT_EQ(Count(text, "is not usable"), 8u) << text;
    std::filesystem::remove_all(dir);
}

// An operator who adds a line instead of changing the one there: the earlier line is not read,
// and says so, with what is used instead; the file written back keeps the value used, once.
TEST(IniSettings, AKeyGivenTwiceIsReportedWithTheValueTheLastLineGives) {
    auto dir = kastrel::testing::TempDir("ini-repeated");
    const std::string path = (dir / "Dispatra.ini").string();
    {
        // Two keys repeat: trustedhosts differs only in case and has an empty value, and [upload]
        // continues [Upload]. The commented-out line and Port under [Other] do not count.
        std::ofstream f(path);
        f << "; comment\n[Security]\nTrustedHosts=10.12.0.10, 10.12.0.20\n; TrustedHosts=no\n"
             "trustedhosts =\n[Upload]\nPort=1010\n[upload]\nPort = 1011\n[Other]\nPort=1010\n";
    }
    TIniFile ini(path);
    ASSERT_EQ(ini.Repeated().size(), 2u);
    EXPECT_EQ(ini.ReadString("Security", "TrustedHosts", "x"), "");
    EXPECT_EQ(ini.ReadString("Upload", "Port", "x"), "1011");
    ReportRepeatedKeys(ini);
    auto reports = SettingReports();
    // Compares whole reports, path included, so entries from other files do not matter.
    auto has = [&](const std::string& line) {
        for (const auto& r : reports)
            if (r == path + " " + line) return true;
        return false;
    };
    EXPECT_TRUE(
        has("[Security] TrustedHosts=10.12.0.10, 10.12.0.20 is not usable (the key is given again further "
            "down, and the last line counts): using an empty value"));
    EXPECT_TRUE(
        has("[Upload] Port=1010 is not usable (the key is given again further down, and the last line "
            "counts): using 1011"));
    ini.Save();
    const std::string saved = ReadAll(path);
    // Count minds case and would also match a comment line, so this spelling may stand only once
    // in the whole saved file.
    EXPECT_EQ(Count(saved, "TrustedHosts"), 1u) << saved;
    EXPECT_EQ(TIniFile(path).Repeated().size(), 0u) << saved;
}
