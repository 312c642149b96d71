// How an installed program finds its share folder, its files and its first ini file.
#include "common/uInstallPaths.h"
#include "tests/support/uTempDir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace kastrel;
namespace fs = std::filesystem;

namespace {

// Lays out two program trees in a folder of the test's own: usr/bin with a usr/share/kastrel
// beside it, and build/bin with no share folder. The members share and home end with a slash
// because the tests append bare names to them and compare the results as plain strings.
class InstallPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = kastrel::testing::TempDir(std::string("install-") +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir / "usr" / "bin");
        fs::create_directories(dir / "usr" / "share" / "kastrel");
        fs::create_directories(dir / "build" / "bin");
        fs::create_directories(dir / "home");
        // Empty files will do, since the lookups only need a path that exists and nothing runs
        // these programs.
        Write(dir / "usr" / "bin" / "receptrad", "");
        Write(dir / "build" / "bin" / "receptrad", "");
        share = (dir / "usr" / "share" / "kastrel").string() + "/";
        home = (dir / "home").string() + "/";
    }
    void TearDown() override { fs::remove_all(dir); }
    static void Write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string Read(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    fs::path dir;
    std::string share, home;
};

TEST_F(InstallPathsTest, AnInstalledProgramFindsItsShareFolderAlsoThroughASymlink) {
    EXPECT_EQ(InstallDataDirFor((dir / "usr" / "bin" / "receptrad").string()), share);
    // The link lies in home, which has no share folder near it, so the expected answer can only
    // come from following the link back to usr/bin.
    fs::create_symlink(dir / "usr" / "bin" / "receptrad", dir / "home" / "link");
    EXPECT_EQ(InstallDataDirFor((dir / "home" / "link").string()), share);
    // A build folder has no share folder: the program keeps its files beside itself.
    EXPECT_EQ(InstallDataDirFor((dir / "build" / "bin" / "receptrad").string()), "");
    EXPECT_EQ(InstallDataDirFor((dir / "missing").string()), "");
}

TEST_F(InstallPathsTest, TheProgramFolderComesFirstThenTheShareFolder) {
    fs::create_directories(dir / "usr" / "share" / "kastrel" / "Concent");
    // Only the share folder holds Concent at this point. Once home has one too, the same call must
    // switch to home, which proves the order and not just the search.
    EXPECT_EQ(FindProgramFileIn(home, share, "Concent"), share + "Concent");
    fs::create_directories(dir / "home" / "Concent");
    EXPECT_EQ(FindProgramFileIn(home, share, "Concent"), home + "Concent");
    // Found nowhere: the program folder's name, so that the error names the first place looked.
    EXPECT_EQ(FindProgramFileIn(home, share, "Nothing"), home + "Nothing");
    EXPECT_EQ(FindProgramFileIn(home, "", "Nothing"), home + "Nothing");
}

TEST_F(InstallPathsTest, AMissingIniStartsAsTheInstalledDefaultAndAnExistingOneIsKept) {
    Write(dir / "usr" / "share" / "kastrel" / "Receptra.ini", "[Upload]\nPort=1010\n");
    // Nothing here creates the folder "sub", so a successful seeding also shows that the missing
    // parent folder of the ini is made.
    const std::string ini = home + "sub/Receptra.ini";
    EXPECT_TRUE(SeedIniFrom(ini, share));
    EXPECT_EQ(Read(ini), "[Upload]\nPort=1010\n");
    // The port differs from the default's 1010, so a second seeding that overwrote the user's file
    // would show up in the text read back.
    Write(ini, "[Upload]\nPort=2020\n");
    EXPECT_FALSE(SeedIniFrom(ini, share));
    EXPECT_EQ(Read(ini), "[Upload]\nPort=2020\n");
    EXPECT_FALSE(SeedIniFrom(home + "Dispatra.ini", share)); // no default shipped
    EXPECT_FALSE(SeedIniFrom(home + "Other.ini", ""));
    EXPECT_FALSE(fs::exists(home + "Dispatra.ini"));
}

TEST_F(InstallPathsTest, TheAccountFolderFollowsXdgDataHome) {
    const char* oldData = std::getenv("XDG_DATA_HOME");
    // The value is copied because the pointer from getenv may no longer hold after setenv. The
    // environment belongs to the whole process, so the old state is put back for later tests.
    std::string saved = oldData ? oldData : "";
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    EXPECT_EQ(AccountProgramFolder(), (dir / "data").string() + "/kastrel/");
    ::setenv("XDG_DATA_HOME", "relative", 1); // not absolute: ignored, as XDG says
    EXPECT_EQ(AccountProgramFolder(), std::string(std::getenv("HOME")) + "/.local/share/kastrel/");
    if (oldData)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

} // namespace

TEST(ProgramFolder, ExecutableNameAndTheFolderHomeSets) {
    EXPECT_EQ(GetExeBaseName(), "test_common");
    fs::path dir = kastrel::testing::TempDir("home-set");
    fs::create_directories(dir);
    SetExeDir(dir.string());
    EXPECT_EQ(GetExeDir(), dir.string() + "/");
    // An empty folder cancels the override, and GetExeDir goes back to the folder of the real
    // executable. Tests that run later in this process depend on that.
    SetExeDir("");
    EXPECT_EQ(GetExeDir(), fs::path(GetExePath()).parent_path().string() + "/");
    fs::remove_all(dir);
}

namespace {
// Polls every 5 ms, so 2000 rounds make the 10 s. The check after the loop decides the result, so
// a file that appears during the last sleep still counts.
bool WaitForFile(const fs::path& p) {
    for (int i = 0; i < 2000 && !fs::exists(p); ++i) ::usleep(5000); // at most 10 s
    return fs::exists(p);
}
void WriteText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}
} // namespace

// A package upgrade replaces the file of a running program: its log lines and the paths it
// hands on keep the installed name, not the kernel's "... (deleted)" of the old file.
TEST(InstallPathsUpgrade, AReplacedProgramKeepsItsPath) {
    // The test plays two parts: the parent starts a copy of this binary with the variable set, and
    // the copy takes this branch and returns before it could fork again.
    if (const char* probe = std::getenv("KASTREL_EXE_PROBE")) { // the copy started below
        const fs::path d = probe;
        WriteText(d / "ready", "");
        ASSERT_TRUE(WaitForFile(d / "go"));
        // The text goes to another name first, because a rename within a folder is atomic: the
        // parent, waiting for "out", cannot read a half-written path.
        WriteText(d / "out.tmp", GetExePath());
        fs::rename(d / "out.tmp", d / "out");
        return;
    }
    const fs::path d = kastrel::testing::TempDir("install-replaced");
    const fs::path self = fs::read_symlink("/proc/self/exe"), prog = d / "prog";
    fs::copy_file(self, prog);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("KASTREL_EXE_PROBE", d.c_str(), 1);
        ::execl(prog.c_str(), prog.c_str(), "--gtest_filter=InstallPathsUpgrade.*",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The ready file proves that the child already runs from the first copy. Removing the copy
    // earlier could make the exec fail or start the wrong file.
    ASSERT_TRUE(WaitForFile(d / "ready"));
    // The old file is removed, not overwritten: the running child keeps its inode, and the kernel
    // then reports that path as deleted, which is the case under test.
    fs::remove(prog);
    fs::copy_file(self, prog); // the new version at the same path
    WriteText(d / "go", "");
    ASSERT_TRUE(WaitForFile(d / "out"));
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(d / "out");
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, prog.string());
    fs::remove_all(d);
}
