// A course folder's index file and the search for course folders under a chosen folder.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "client/upload/uCourseIndex.h"
#include "tests/client/upload/uUploadFakes.h"

using namespace kastrel::client;
using kastrel::testing::TTempFolder;
namespace fs = std::filesystem;

namespace {

// Builds small folder trees in a temporary folder, then reads index files from them and searches
// them for course folders. Parent folders are made on the way, so a test can name a deep path at
// once. The reading test goes through a table with one folder per case; the search test lays out a
// single tree and compares the exact list of results, order included.
void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

const char* INDEX = "<?xml version=\"1.0\"?><Info><Time>2013-10-15 14:30:05</Time>"
                    "<StopTime>2013-10-15 15:10:00</StopTime></Info>";

} // namespace

TEST(CourseIndex, ReadIndexXmlCases) {
    TTempFolder tmp;
    struct TCase {
        // Also names the case's subfolder, so it must be unique: a repeated name would find the
        // index file of the earlier case.
        const char* name;
        const char* fileName; // as written on disk; "" for no file
        const char* text;
        bool ok;
        // "old" means the field kept its starting value, while "" means it was overwritten with
        // nothing. For "14:30" there is no date part, so the date becomes "" and the whole text is
        // the start time.
        const char* date;
        const char* start;
        const char* stop;
    } cases[] = {
        {"complete", "index.xml", INDEX, true, "2013-10-15", "14:30:05", "15:10:00"},
        {"other letter case", "Index.xml", INDEX, true, "2013-10-15", "14:30:05", "15:10:00"},
        {"no blank", "index.xml", "<Info><Time>14:30</Time><StopTime>15:00</StopTime></Info>", true, "",
         "14:30", "15:00"},
        // Time was read before StopTime was found missing; the values read stay.
        {"StopTime missing", "index.xml", "<Info><Time>2013-10-16 08:00:00</Time></Info>", false,
         "2013-10-16", "08:00:00", "old"},
        {"names exact", "index.xml", "<info><time>2013-10-16 08:00:00</time></info>", false, "old", "old",
         "old"},
        {"not XML", "index.xml", "Time=2013-10-15", false, "old", "old", "old"},
        {"no file", "", "", false, "old", "old", "old"},
    };
    for (const TCase& c : cases) {
        std::string folder = tmp.Sub(c.name);
        fs::create_directories(folder);
        if (*c.fileName) Write(folder + "/" + c.fileName, c.text);
        TSchedule s{"old", "old", "old", ""};
        // The path asked for is always lower case, so the Index.xml case passes only if the lookup
        // ignores letter case on disk.
        EXPECT_EQ(ReadIndexXml(folder + "/index.xml", s), c.ok) << c.name;
        EXPECT_EQ(s.FArrangeDate, c.date) << c.name;
        EXPECT_EQ(s.FStartTime, c.start) << c.name;
        EXPECT_EQ(s.FStopTime, c.stop) << c.name;
        // Finding goes by file name alone: the "not XML" file is found although reading it fails.
        EXPECT_EQ(FindIndexFile(folder).empty(), !*c.fileName) << c.name;
    }
}

TEST(CourseIndex, FindCourseFoldersDeepestFirstAndOnlyWithVideo) {
    TTempFolder tmp;
    std::string root = tmp.Sub("term");
    Write(root + "/a/a1/Index.xml", INDEX);
    Write(root + "/a/a1/Video1.mp4", "v");
    Write(root + "/a/Index.xml", INDEX); // the parent qualifies too, after its child
    Write(root + "/a/VIDEO1.MP4", "v");
    Write(root + "/b/index.xml", INDEX); // an index alone is no course folder
    Write(root + "/c/c1/c2/INDEX.XML", INDEX);
    Write(root + "/c/c1/c2/video1.mp4", "v");
    fs::create_directories(root + "/d");
    // The link leads back to a folder that qualifies; following it would add /loop and /loop/a1 to
    // the results.
    fs::create_directory_symlink(root + "/a", root + "/loop");

    std::vector<std::string> found;
    // The trailing slash must not show up as a doubled separator in the found paths.
    FindCourseFolders(root + "/", found);
    // Folders c and c/c1 hold no index or video themselves, yet the search goes through them to
    // reach c2.
    EXPECT_EQ(found, (std::vector<std::string>{root + "/a/a1", root + "/a", root + "/c/c1/c2"}));

    // The chosen folder itself counts when it qualifies.
    found.clear();
    FindCourseFolders(root + "/a/a1/", found);
    EXPECT_EQ(found, std::vector<std::string>{root + "/a/a1"});
}
