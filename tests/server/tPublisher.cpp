// Receptra's publisher: virtual folder names mapped into the storage roots, read-only.
#include "tests/server/uCommandTestKit.h"

#include "server/uPublisher.h"

using namespace kastrel;
using namespace kastrel::testkit;

namespace {
class PublisherMap : public RecvFixture {};
} // namespace

TEST(PublishedFolders, ParsesNamesAndPaths) {
    // The empty pieces after the last ";" add no entries, and the blanks around names and paths
    // are dropped.
    auto f = server::ParsePublishedFolders(" Courseware = D:\\Store ; Media=/srv/m;;");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].name, "Courseware");
    EXPECT_EQ(f[0].folder, "D:\\Store");
    EXPECT_EQ(f[1].folder, "/srv/m");
    EXPECT_TRUE(server::ParsePublishedFolders("").empty());
    // Each entry needs a name without "/" and a folder; one bad entry throws instead of being
    // passed over.
    for (const char* bad : {"Courseware", "=D:\\Store", "a/b=D:\\x", "x="})
        EXPECT_THROW(server::ParsePublishedFolders(bad), std::invalid_argument) << bad;
}

TEST_F(PublisherMap, ResolvesOnlyFilesInsidePublishedFolders) {
    fs::create_directories(Stored("D/Store/CW1/images"));
    std::ofstream(Stored("D/Store/CW1/images/b.png")) << "png";
    std::ofstream(Stored("D/secret.txt")) << "not published";
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside" / "x") << "x";
    // Leads from the published folder to a real file elsewhere, so "/Courseware/link/x" can be
    // refused only by following the link.
    fs::create_symlink(dir / "outside", Stored("D/Store/link"));
    // Posix is given as a native path and points one level deeper, so its URLs leave out CW1.
    server::TPublisherMap map(storage.get(),
                              {{"Courseware", "D:\\Store"}, {"Posix", Stored("D/Store/CW1").string()}});
    // An empty native stands for a refusal, and the loop derives the expected ok from it. The last
    // case lacks the leading "/" and must fail although the rest names a real file.
    struct {
        std::string url, native;
    } cases[] = {
        {"/Courseware/CW1/images/b.png", Stored("D/Store/CW1/images/b.png").string()},
        {"/courseware/CW1/images/b.png", Stored("D/Store/CW1/images/b.png").string()},
        {"/Posix/images/b.png", Stored("D/Store/CW1/images/b.png").string()},
        {"/Courseware/CW1/images", ""}, // a folder
        {"/Courseware/../secret.txt", ""},
        {"/Courseware/CW1/..\\..\\secret.txt", ""},
        {"/Courseware/link/x", ""},
        {"/Other/CW1/images/b.png", ""},
        {"/Courseware", ""},
        {"/Courseware/", ""},
        {"Courseware/CW1/images/b.png", ""},
    };
    for (const auto& c : cases) {
        auto f = map.Resolve(c.url);
        // Adds the reason to the message, so a wrong refusal explains itself.
        EXPECT_EQ(f.ok, !c.native.empty()) << c.url << " " << f.reason;
        EXPECT_EQ(f.native, c.native) << c.url;
    }
}
