// RenameNoReplace: never replaces, also where the file system refuses RENAME_NOREPLACE.
#include "common/uFileUtil.h"
#include "tests/support/uTempDir.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kastrel;
namespace fs = std::filesystem;

namespace {

void Write(const std::string& path, const char* text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Takes the place of renameat2 and fails with Err without touching the files. The error is a
// template argument because a plain function pointer can carry no state.
template <int Err> int Refuse(int, const char*, int, const char*, unsigned int) {
    errno = Err;
    return -1;
}

class RenameNoReplaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = kastrel::testing::TempDir(std::string("rename-") +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        Write((dir / "part").string(), "new");
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string P(const char* name) const { return (dir / name).string(); }
    fs::path dir;
};

struct TRefusal {
    const char* name;
    TRenameat2Fn fn;
};

// After each of the three simulated errors RenameNoReplace must still do the move another way.
const TRefusal kRefusals[] = {
    {"real call", ::renameat2},
    {"EINVAL", Refuse<EINVAL>},
    {"ENOSYS", Refuse<ENOSYS>},
    {"EOPNOTSUPP", Refuse<EOPNOTSUPP>},
};

TEST_F(RenameNoReplaceTest, MovesToAFreeNameAndNeverReplacesWhateverTheFileSystemSupports) {
    for (const auto& r : kRefusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(RenameNoReplace(P("part"), P("free"), r.fn), 0);
        EXPECT_EQ(ReadFile(P("free")), "new");
        EXPECT_FALSE(fs::exists(P("part")));

        // The move used up part. It is written again and survives the refused rename below, so the
        // next round finds it in place.
        Write(P("part"), "new");
        Write(P("taken"), "old");
        // The result is an errno value, not -1, and both files keep their contents.
        EXPECT_EQ(RenameNoReplace(P("part"), P("taken"), r.fn), EEXIST);
        EXPECT_EQ(ReadFile(P("taken")), "old");
        EXPECT_EQ(ReadFile(P("part")), "new");
        fs::remove(P("free"));
        fs::remove(P("taken"));
    }
}

TEST_F(RenameNoReplaceTest, OtherErrorsAreReportedWithoutTheFallback) {
    Write(P("taken"), "old");
    // EACCES does not say that the flag is unsupported, so it comes back as it is and nothing is
    // moved.
    EXPECT_EQ(RenameNoReplace(P("part"), P("free"), Refuse<EACCES>), EACCES);
    EXPECT_FALSE(fs::exists(P("free")));
    // EINVAL leads to the fallback, whose own error for the missing source is what comes back.
    EXPECT_EQ(RenameNoReplace(P("missing"), P("free"), Refuse<EINVAL>), ENOENT);
}

} // namespace
