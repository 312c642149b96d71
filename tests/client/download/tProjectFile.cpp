/*
 * Checks UpdateProjectFile by writing a Project.ms into a fresh folder, running the update and
 * comparing the whole file, so an unwanted change anywhere in it is noticed.
 */
#include "client/download/uProjectFile.h"

#include <gtest/gtest.h>

#include "tests/client/download/uDownLoadTestKit.h"

using namespace kastrel::client;
using namespace kastrel::testing;

TEST(ProjectFile, FourElementsChangeAndEverythingElseStays) {
    TDownTemp tmp;
    std::string folder = (tmp / "CW1/").string();
    // The sample covers three cases: InVideoPath has a text to replace, LMSServerIP is empty and
    // gets filled, and VideoSavePath and LMSServerPort are absent and get appended at the end of
    // Info.
    const std::string before = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- editor -->\n<Info>\n"
                               "  <Title>讲义</Title>\n  <InVideoPath>old</InVideoPath>\n"
                               "  <LMSServerIP/>\n  <Other a=\"1\">keep</Other>\n</Info>\n";
    WriteBytes(tmp / "CW1/Project.ms", before);
    // The folder is stored with its closing slash, while the second argument gets "/Editor" added.
    ASSERT_TRUE(UpdateProjectFile(folder, "/home/t/Down", "10.0.0.5", "8080"));
    // (the blanks between the nodes before and after Info carry nothing and are not kept)
    EXPECT_EQ(
        ReadBytes(tmp / "CW1/Project.ms"),
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><!-- editor --><Info>\n"
        "  <Title>讲义</Title>\n  <InVideoPath>" +
            folder +
            "</InVideoPath>\n"
            "  <LMSServerIP>10.0.0.5</LMSServerIP>\n  <Other a=\"1\">keep</Other>\n"
            "<VideoSavePath>/home/t/Down/Editor</VideoSavePath><LMSServerPort>8080</LMSServerPort></Info>");
}

TEST(ProjectFile, MissingOrUnusableFileFails) {
    TDownTemp tmp;
    EXPECT_FALSE(UpdateProjectFile((tmp / "none/").string(), "c", "1", "2"));
    EXPECT_FALSE(UpdateProjectFile("", "c", "1", "2"));
    // Well-formed XML, but the root is not Info.
    WriteBytes(tmp / "bad/Project.ms", "<Project/>");
    EXPECT_FALSE(UpdateProjectFile((tmp / "bad/").string(), "c", "1", "2"));
    EXPECT_EQ(ReadBytes(tmp / "bad/Project.ms"), "<Project/>"); // read, so written back
}
