// "/GetDiskSize": the "%2.2f" then shortest-form rule, and which storage a path asks about.
#include "tests/server/uCommandTestKit.h"

#include "server/commands/uDiskSizeCommand.h"

#include <sys/statvfs.h>

using namespace kastrel;
using namespace kastrel::testkit;

namespace {
class DiskSize : public RecvFixture {};
constexpr double GiB = 1073741824.0;
} // namespace

TEST(DiskSizeFormat, TwoDecimalsThenShortestForm) {
    struct {
        double bytes;
        const char* text;
    } cases[] = {
        {12.5 * GiB, "12.5"},
        {100 * GiB, "100"},
        {465.76 * GiB, "465.76"},
        {120.504 * GiB, "120.5"},
        {0.004 * GiB, "0"},
        {0.005 * GiB, "0.01"},
        {-1, "0"},
        {0, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(server::FormatGiB(c.bytes), c.text) << c.bytes;
}

TEST_F(DiskSize, AsksAboutTheStorageThePathLiesOn) {
    // Other programs write on the same file system meanwhile: the answer must be what the
    // file system said just before or just after it.
    auto sizes = [&] {
        struct statvfs st {};
        EXPECT_EQ(::statvfs(storage->Root().c_str(), &st), 0);
        return server::FormatGiB(static_cast<double>(st.f_blocks) * st.f_frsize) + "&" +
               server::FormatGiB(static_cast<double>(st.f_bavail) * st.f_frsize);
    };
    auto matches = [&](const std::string& path) {
        std::string before = sizes();
        std::string got = server::GetDiskSize(storage.get(), path);
        std::string after = sizes();
        return got == before || got == after ? std::string() : got + " vs " + before + " / " + after;
    };
    fs::create_directories(Stored("D/Courses"));
    // The drive folder need not exist yet: it would be made on the root's file system.
    for (const char* path : {"D:\\Courses\\A", "D", "d", "D:", "E:\\", "x"})
        EXPECT_EQ(matches(path), "") << path;
    EXPECT_EQ(matches(Stored("D/Courses").string()), "");
    for (const char* path : {"/etc", "\\\\server\\share", "D:x"})
        EXPECT_EQ(server::GetDiskSize(storage.get(), path), "0&0") << path;
    EXPECT_EQ(server::GetDiskSize(nullptr, "D"), "0&0");
}
