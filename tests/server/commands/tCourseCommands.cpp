// "/DeleteCourseware" and "/CheckFile": the trailing separator rule, the storage roots, and a
// root or drive folder that is never deleted.
#include "tests/server/uCommandTestKit.h"

#include "server/commands/uCourseCommands.h"

using namespace kastrel;
using namespace kastrel::testkit;

namespace {
class CourseCommands : public RecvFixture {};
} // namespace

TEST_F(CourseCommands, DeleteCoursewareTakesTheFolderOnce) {
    fs::create_directories(Stored("D/Courses/A/images"));
    std::ofstream(Stored("D/Courses/A/images/b.png")) << "png";
    fs::create_directories(Stored("D/Courses/B"));
    // Exactly one trailing separator goes; with three, two stay and the path is refused.
    EXPECT_EQ(server::DeleteCourseware(storage.get(), "D:\\Courses\\A\\\\\\"), "-1");
    EXPECT_EQ(server::DeleteCourseware(storage.get(), "D:/Courses/A///"), "-1");
    EXPECT_TRUE(fs::exists(Stored("D/Courses/A/images/b.png")));
    EXPECT_EQ(server::DeleteCourseware(storage.get(), "D:\\Courses\\A\\"), "0");
    EXPECT_FALSE(fs::exists(Stored("D/Courses/A")));
    EXPECT_EQ(server::DeleteCourseware(storage.get(), "D:\\Courses\\A\\"), "-1");
    EXPECT_TRUE(fs::exists(Stored("D/Courses/B")));
    // A POSIX path inside the root works the same way.
    EXPECT_EQ(server::DeleteCourseware(storage.get(), Stored("D/Courses/B").string() + "/"), "0");
}

TEST_F(CourseCommands, DeleteCoursewareRefusesRootsDrivesAndOutsiders) {
    fs::path outside = dir / "outside";
    fs::create_directories(outside / "keep");
    fs::create_directories(Stored("D/Courses"));
    fs::create_symlink(outside, Stored("D/Courses/link"));
    struct {
        std::string path, reply;
    } cases[] = {
        {outside.string(), "-1"},
        {"D:\\Courses\\..\\..\\..\\outside", "-1"},
        {"D:\\Courses\\link", "-1"},       // a symlink that leads out of the root
        {"D:\\Courses\\link\\keep", "-1"}, // and what lies behind it
        {"D:\\", "1"},
        {"D:", "1"},
        {Stored("").string(), "1"},
        {Stored("D").string(), "1"},
        {"", "-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(server::DeleteCourseware(storage.get(), c.path), c.reply) << c.path;
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_TRUE(fs::exists(Stored("D/Courses")));
    EXPECT_TRUE(
        LogContains("DeleteCourseware: path " + outside.string() + " refused: outside the storage root"));
    EXPECT_EQ(server::DeleteCourseware(nullptr, "D:\\Courses"), "-1");
}

TEST_F(CourseCommands, CheckFile) {
    fs::create_directories(Stored("D/C/sub"));
    std::ofstream(Stored("D/C/a.mp4")) << "x";
    std::ofstream(dir / "secret") << "x";
    struct {
        std::string path, reply;
    } cases[] = {
        {"D:\\C\\a.mp4", "0"},        {"D:\\C\\a.mp4\\", "0"}, {"D:/C/a.mp4", "0"},
        {"D:\\C\\sub", "-1"},         {"D:\\C\\none", "-1"},   {(dir / "secret").string(), "-1"},
        {"D:\\C\\a.mp4\\\\\\", "-1"}, // one separator goes, not three
    };
    for (const auto& c : cases) EXPECT_EQ(server::CheckFile(storage.get(), c.path), c.reply) << c.path;
}
