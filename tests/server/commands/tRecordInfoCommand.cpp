// "/CreateRecordInfo": the walk order, the four prefixes, the ".db" rule, one BOM.
#include "tests/server/uCommandTestKit.h"

#include "server/commands/uRecordInfoCommand.h"

#include <pugixml.hpp>

using namespace kastrel;
using namespace kastrel::testkit;

namespace {

class RecordInfo : public RecvFixture {
protected:
    // Each file holds its own relative path as content, and its folders are made on the way.
    void Touch(const std::string& rel) {
        fs::create_directories(Stored(rel).parent_path());
        std::ofstream(Stored(rel)) << rel;
    }
    // Reads the Path attributes back in document order, so a comparison checks the order as well
    // as the names.
    std::vector<std::string> Items(const std::string& rel) {
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_file(Stored(rel + "/RecordInfo.xml").c_str()));
        std::vector<std::string> out;
        for (auto item : doc.child("Info").children("Item")) out.push_back(item.attribute("Path").value());
        return out;
    }
};

// The file system's order made fixed: names sorted.
std::vector<server::TDirEntry> Sorted(const std::string& folder) {
    // Stands in for the plain listing as the walk's last argument. Names compare by byte, so
    // capitals come before small letters.
    auto v = server::ListFolder(folder);
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return v;
}

} // namespace

TEST_F(RecordInfo, WalkOrderPrefixesAndDbRule) {
    for (const char* f :
         {"C/index.htm", "C/scripts/a.js", "C/images/b.png", "C/images/Thumbs.db", "C/video/c/d.mp4", "C/db",
          "C/x.db.bak", "C/history/h.txt", "C/other/o.txt", "C/js/j.js", "C/video/v.db"})
        Touch("D/" + std::string(f));
    // Subfolders come first, then the folder's own files. Files directly in history, images, js or
    // scripts carry that folder's name, others only their own: video/c/d.mp4 becomes d.mp4.
    // Thumbs.db and v.db are dropped for their ending, while "db" and "x.db.bak" stay.
    std::vector<std::string> expected = {"history\\h.txt", "images\\b.png", "js\\j.js", "o.txt",
                                         "scripts\\a.js",  "d.mp4",         "db",       "index.htm",
                                         "x.db.bak"};
    EXPECT_EQ(server::CourseFileList(Stored("D/C").string(), Sorted), expected);

    ASSERT_EQ(server::CreateRecordInfo(storage.get(), "D:\\C\\", Sorted), "0");
    EXPECT_EQ(Items("D/C"), expected);
    // A second run lists the first run's file like any other.
    ASSERT_EQ(server::CreateRecordInfo(storage.get(), "D:\\C", Sorted), "0");
    // Six entries come from subfolders, so index 6 is the first of the folder's own files.
    expected.insert(expected.begin() + 6, "RecordInfo.xml"); // "R" sorts before "d"
    EXPECT_EQ(Items("D/C"), expected);
    EXPECT_TRUE(LogHas("生成RecordInfo.xml命令：D:\\C\\"));
}

TEST_F(RecordInfo, FolderNamedJsPrefixesItsOwnFiles) {
    Touch("D/js/a.js");
    Touch("D/js/deep/b.js");
    // The prefix depends on the folder that directly holds the file, even when that is the
    // starting folder. b.js lies in "deep" and gets none.
    EXPECT_EQ(server::CourseFileList(Stored("D/js").string(), Sorted),
              (std::vector<std::string>{"b.js", "js\\a.js"}));
}

TEST_F(RecordInfo, FileStartsWithOneBomAndTheDeclaration) {
    Touch("D/C/课件.htm");
    ASSERT_EQ(server::CreateRecordInfo(storage.get(), "D:\\C"), "0");
    std::string text = ReadAll(Stored("D/C/RecordInfo.xml"));
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
    // The search starts behind the three bytes of the first BOM, so a second one anywhere would be
    // found.
    EXPECT_EQ(text.find("\xEF\xBB\xBF", 3), std::string::npos);
    EXPECT_EQ(Items("D/C"), std::vector<std::string>{"课件.htm"});
}

TEST_F(RecordInfo, MissingOrOutsideFolderWritesNothing) {
    fs::create_directories(dir / "outside");
    Touch("D/C/a");
    fs::create_symlink(dir / "outside", Stored("D/C/link"));
    EXPECT_EQ(server::CreateRecordInfo(storage.get(), "D:\\None"), "-1");
    EXPECT_EQ(server::CreateRecordInfo(storage.get(), (dir / "outside").string()), "-1");
    EXPECT_EQ(server::CreateRecordInfo(storage.get(), "D:\\C\\link"), "-1");
    // The refusal through the link must not have written a RecordInfo.xml into its target either.
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    // A symlink inside a course is neither walked nor listed.
    std::ofstream(dir / "outside" / "secret.txt") << "x";
    ASSERT_EQ(server::CreateRecordInfo(storage.get(), "D:\\C"), "0");
    EXPECT_EQ(Items("D/C"), std::vector<std::string>{"a"});
}

TEST_F(RecordInfo, SameFolderAtOnceWritesWholeFiles) {
    for (int i = 0; i < 50; ++i) Touch("D/C/f" + std::to_string(i) + ".htm");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Eight threads make 160 calls on one folder, each replacing the same RecordInfo.xml
            // that the others list and write.
            for (int i = 0; i < 20; ++i) {
                try {
                    if (server::CreateRecordInfo(storage.get(), "D:\\C", Sorted) != "0") ++failures;
                } catch (const std::exception&) {
                    // An exception that left the thread function would end the whole test program,
                    // so it is counted instead.
                    ++failures;
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // The file that remains must parse, which a mix of two writers' output would not.
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_file(Stored("D/C/RecordInfo.xml").c_str()));
}
