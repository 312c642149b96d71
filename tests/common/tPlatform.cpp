// The machine dir: where it is by default, how it is made, and what of another account's
// it refuses.
#include "common/uPlatform.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/uTempDir.h"

namespace fs = std::filesystem;
using namespace kastrel;

namespace {

// Sets or clears environment variables for one test and puts them back afterwards.
class TEnv {
public:
    void Set(const char* name, const char* value) {
        // Only the first Set of a name records the old value, so a test can set XDG_STATE_HOME,
        // clear it later, and still get back what was there before the test.
        if (!FSaved.count(name)) {
            const char* old = std::getenv(name);
            // nullopt marks a variable that was not set at all; the destructor then unsets it
            // instead of leaving an empty one.
            FSaved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~TEnv() {
        for (const auto& [name, value] : FSaved)
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> FSaved;
};

// Keeps the permission, setuid, setgid and sticky bits and masks out the file type, so a folder's
// 040700 compares equal to 0700.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A file of another account: only root can make one here.
bool MakeForeign(const fs::path& p) {
    // Giving a file to uid 65534 needs root, so any other account gets false before a file is
    // written and the caller can skip.
    if (::geteuid() != 0) return false;
    std::ofstream(p) << "planted";
    return ::chown(p.c_str(), 65534, 65534) == 0;
}

class MachineDirTest : public ::testing::Test {
protected:
    fs::path dir = kastrel::testing::TempDir("machinedir");
    TEnv env;
    void TearDown() override { fs::remove_all(dir); }
};

} // namespace

TEST_F(MachineDirTest, DefaultIsTheAccountsOwnLastingFolder) {
    // An override left in the caller's environment would be used in place of the default under
    // test.
    env.Set("KASTREL_MACHINE_DIR", nullptr);
    env.Set("XDG_RUNTIME_DIR", (dir / "run").c_str()); // cleared at logout: never used
    env.Set("XDG_STATE_HOME", (dir / "state").c_str());
    EXPECT_EQ(MachineDir(), (dir / "state" / "kastrel").string());
    EXPECT_EQ(ModeOf(MachineDir()), 0700u);

    env.Set("XDG_STATE_HOME", nullptr);
    env.Set("HOME", (dir / "home").c_str());
    EXPECT_EQ(MachineDir(), (dir / "home" / ".local" / "state" / "kastrel").string());
    EXPECT_EQ(ModeOf(MachineDir()), 0700u);
    EXPECT_FALSE(fs::exists(dir / "run"));

    // The lock files in it are this account's only.
    TNamedLock lock("Kastrel Test");
    EXPECT_EQ(ModeOf(lock.Path()), 0600u);
}

TEST_F(MachineDirTest, FilesAndFoldersOfAnotherAccountAreRefused) {
    // Root owns "/", so as root a folder has to be handed to uid 65534 first; for other accounts
    // "/" already belongs to someone else.
    if (::geteuid() == 0) {
        fs::create_directories(dir / "theirs");
        ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
        env.Set("KASTREL_MACHINE_DIR", (dir / "theirs").c_str());
    } else {
        env.Set("KASTREL_MACHINE_DIR", "/"); // root's
    }
    EXPECT_THROW(MachineDir(), std::runtime_error);

    // This folder belongs to the running account, so the refusal below must come from the lock
    // file and not from the folder.
    env.Set("KASTREL_MACHINE_DIR", (dir / "mine").c_str());
    fs::create_directories(dir / "mine");
    if (!MakeForeign(dir / "mine" / "Kastrel Planted.lock")) GTEST_SKIP() << "needs root to plant a file";
    try {
        TNamedLock lock("Kastrel Planted");
        ADD_FAILURE() << "a planted lock file was taken";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("owned by another account (uid 65534)"), std::string::npos)
            << e.what();
    }
    EXPECT_THROW(RefuseForeignFile((dir / "mine" / "Kastrel Planted.lock").string(), "lock"),
                 std::runtime_error);
    // A file that does not exist belongs to nobody else and is accepted.
    EXPECT_NO_THROW(RefuseForeignFile((dir / "mine" / "absent").string(), "lock"));
}
