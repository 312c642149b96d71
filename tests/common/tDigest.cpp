#include "common/uDigest.h"
#include "tests/support/uTempDir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <system_error>

using namespace kastrel;
using kastrel::testing::TempDir;

TEST(Digest, KnownValuesAcrossBlockBoundariesAndErrors) {
    auto dir = TempDir("digest");
    auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    };
    // XXH3-128 of the empty input, and of "abc", in canonical form.
    EXPECT_EQ(FileDigest(write("empty", "")), "99aa06d3014798d86001c324468d497f");
    EXPECT_EQ(FileDigest(write("abc", "abc")), "06b05ab6733a618578af5f94892f3950");
    // Two files that differ in one byte past the first read block.
    std::string big((1 << 20) + 5, 'x');
    std::string a = FileDigest(write("a", big));
    big[(1 << 20) + 2] = 'y';
    std::string b = FileDigest(write("b", big));
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_THROW(FileDigest((dir / "missing").string()), std::system_error);
    EXPECT_THROW(FileDigest(dir.string()), std::system_error);
}
