/*
 * Writes a small ini file into a temporary directory, reads it back with defaults, then changes
 * it, saves it and loads it into a second object.
 */
#include "common/uIniFile.h"
#include "tests/support/uTempDir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace kastrel;
using kastrel::testing::TempDir;
namespace fs = std::filesystem;

TEST(IniFile, RulesOfTheFile) {
    fs::path dir = TempDir("ini");
    std::string path = (dir / "Prog.ini").string();
    {
        // The inner block closes the stream, so the text is on disk before TIniFile reads it.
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

    // A fresh object sees only what Save put on disk: the new section, the changed port and the
    // untouched name.
    TIniFile again(path);
    EXPECT_EQ(again.ReadString("Debug", "Debug", ""), "1");
    EXPECT_EQ(again.ReadInteger("Upload", "Port", 0), 2020);
    EXPECT_EQ(again.ReadString("Upload", "Name", ""), "Room 1");
    fs::remove_all(dir);
}
