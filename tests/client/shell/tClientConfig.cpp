/*
 * Checks how client settings travel between the ini file and TClientConfig, using real files in a
 * temporary home. Each test loads through LoadClientConfig, and two of them also save, then load
 * again or search the raw text, so that reading and writing are judged separately. Values that
 * can't be used are expected to give a default or the value that counts, plus a log line read back
 * through the temporary home.
 */
#include <gtest/gtest.h>

#include <regex>

#include "client/shell/uClientConfig.h"
#include "common/uIniFile.h"
#include "tests/client/intake/uIntakeTestKit.h"

using namespace kastrel;
using namespace kastrel::client;
using namespace kastrel::client::test;

namespace {

// Binary mode keeps line ends as they are on disk. A file that can't be opened gives an empty
// string, so a search in the result fails instead of throwing.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

TEST(ClientConfig, NoFileGivesDefaultsAndExitWritesEveryKey) {
    TTempHome home("config");
    std::string ini = (home.dir / "Dispatra.ini").string();
    TClientConfig c = LoadClientConfig(ini);
    EXPECT_EQ(c.WebIP, "127.0.0.1");
    EXPECT_EQ(c.WebPort, "80");
    EXPECT_EQ(c.UploadPort, 1010);
    EXPECT_EQ(c.UDPPort, 1031);
    EXPECT_EQ(c.HttpPort, 9900);
    EXPECT_FALSE(c.TimingActive);
    EXPECT_TRUE(c.SelfStart);
    EXPECT_FALSE(c.DeletePath);
    EXPECT_EQ(c.TimingStartTime, "00:00:00");
    EXPECT_FALSE(fs::exists(ini)); // reading creates nothing

    // The config saved here is the untouched result of loading a missing file, so the keys
    // searched for below can come only from the save.
    SaveClientConfig(ini, c);
    std::string text = ReadAll(ini);
    const char* keys[][2] = {
        {"Upload", "WebIP"},           {"Upload", "WebPort"},        {"Upload", "CourseName"},
        {"Upload", "RoomName"},        {"Upload", "MainTeacher"},    {"Upload", "Title"},
        {"Upload", "DeletePath"},      {"Upload", "Port"},           {"Upload", "UDPPort"},
        {"Upload", "DownLoadPath"},    {"Upload", "SelfStart"},      {"Execute", "NextExecute"},
        {"LogoTitle", "LogoTitle"},    {"HttpServer", "Port"},       {"Timing", "TimingActive"},
        {"Timing", "TimingStartTime"}, {"Timing", "TimingStopTime"}, {"Security", "TrustedHosts"}};
    // The newline in front of the key ties it to the start of a line: "Port" is not satisfied by
    // "WebPort=" or "UDPPort=". The section matters as well, since Upload and HttpServer both have
    // a Port.
    for (const auto& k : keys) {
        // The key inside its own section: from the section header to the next one.
        std::regex inSection("\\[" + std::string(k[0]) + "\\][^\\[]*\\n" + k[1] + "\\s*=");
        EXPECT_TRUE(std::regex_search(text, inSection)) << k[0] << "/" << k[1] << "\n" << text;
    }
    EXPECT_NE(text.find("SelfStart=1"), std::string::npos);
    EXPECT_NE(text.find("TimingStartTime=00:00:00"), std::string::npos);

    // A list set by the operator comes back as written.
    c.TrustedHosts = "cms.school.lan, 10.12.0.0/24";
    // LocalIP is not in the key table above; this round trip is what covers it.
    c.LocalIP = "10.12.0.31";
    SaveClientConfig(ini, c);
    EXPECT_EQ(LoadClientConfig(ini).TrustedHosts, "cms.school.lan, 10.12.0.0/24");
    EXPECT_EQ(LoadClientConfig(ini).LocalIP, "10.12.0.31");
}

TEST(ClientConfig, TimesReadAsDateTimeTextAndWrittenAsClockTime) {
    TTempHome home("config");
    std::string ini = (home.dir / "Dispatra.ini").string();
    {
        TIniFile f(ini);
        f.WriteString("timing", "timingactive", "7"); // any non-zero number is true; names ignore case
        // The date is dropped and the missing seconds are filled in, giving 22:00:00.
        f.WriteString("Timing", "TimingStartTime", "2026-12-18 22:00");
        f.WriteString("Timing", "TimingStopTime", "half past six");
        // DeletePath and SelfStart are both set opposite to their defaults, so a load or save that
        // lost them would show.
        f.WriteString("Upload", "DeletePath", "1");
        f.WriteString("Upload", "SelfStart", "0");
        // A number with trailing text is rejected whole: the result is the default 1031, not 12.
        f.WriteString("Upload", "UDPPort", "12x");
        f.Save();
    }
    TClientConfig c = LoadClientConfig(ini);
    EXPECT_TRUE(c.TimingActive);
    EXPECT_EQ(c.TimingStartTime, "22:00:00");
    EXPECT_EQ(c.TimingStopTime, "00:00:00"); // unreadable: the day's start, and a log line says so
    EXPECT_NE(home.LogText().find(ini + " [Timing] TimingStopTime=half past six is not usable (a time of day "
                                        "hh:nn:ss): using 00:00:00"),
              std::string::npos);
    EXPECT_EQ(c.UDPPort, 1031);
    SaveClientConfig(ini, c);
    TClientConfig again = LoadClientConfig(ini);
    EXPECT_TRUE(again.DeletePath); // kept as the file held them
    EXPECT_FALSE(again.SelfStart);
    EXPECT_NE(ReadAll(ini).find("TimingStartTime=22:00:00"), std::string::npos);
    // The 7 is normalised to 1 on saving. Case is ignored because the key was first written in
    // lower case, and either spelling is accepted.
    EXPECT_TRUE(std::regex_search(ReadAll(ini), std::regex("timingactive=1", std::regex::icase)));
}

// The guide's first-upload trap: a TrustedHosts line added above the empty one the program
// wrote is not read, and the log says so at start.
TEST(ClientConfig, ALineAddedAboveTheKeyThereIsReportedAsNotRead) {
    TTempHome home("config");
    std::string ini = (home.dir / "Dispatra.ini").string();
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // load.
    std::ofstream(ini) << "[Security]\nTrustedHosts=10.12.0.10, 10.12.0.20\nTrustedHosts=\n";
    TClientConfig c = LoadClientConfig(ini);
    EXPECT_EQ(c.TrustedHosts, "");
    EXPECT_NE(home.LogText().find(
                  ini + " [Security] TrustedHosts=10.12.0.10, 10.12.0.20 is not usable (the key is "
                        "given again further down, and the last line counts): using an empty value"),
              std::string::npos)
        << home.LogText();
}
