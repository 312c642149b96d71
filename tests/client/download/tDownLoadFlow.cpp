// The download flow through its controller, on a Qt event loop, with the course published by
// real nginx and cms-sim standing in for both the CMS and the editor service.
#include "client/download/uDownLoadFlow.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "client/download/uDownLoadController.h"
#include "client/shell/uPostQueue.h"
#include "tests/client/download/uDownLoadTestKit.h"
#include "tests/support/uNginx.h"
#include "tests/support/uQtWait.h"
#include "tests/tools/cms-sim/uCmsSimProcess.h"

namespace fs = std::filesystem;
using namespace kastrel::client;
using namespace kastrel::testing;

namespace {

// InVideoPath starts as "old" so that its rewriting shows; VideoSavePath, LMSServerIP and
// LMSServerPort are absent, so finding them later proves they were added.
const std::string PROJECT = "<Info><Title>讲义</Title><InVideoPath>old</InVideoPath></Info>";

// SetUp publishes course CW1 and starts both servers, Make builds the controller against them, and
// a test then adds rows and lets WaitDone run the event loop until they end. Make needs the port
// of cms, so it can only follow SetUp.
class DownLoadFlow : public ::testing::Test {
protected:
    TDownTemp tmp;
    fs::path store = tmp / "store";
    std::string downPath = (tmp / "down").string();
    std::unique_ptr<TNginx> nginx;
    std::unique_ptr<TCmsSimProcess> cms;
    TPostQueue posts;
    std::unique_ptr<TDownLoadController> ctl;
    std::vector<std::string> balloons;
    TStateTexts texts = StateTextsFrom(LanguageTable());
    // The highest number of rows seen downloading at the same moment, kept up by the RowChanged
    // handler that Make connects.
    int maxRunning = 0;

    void SetUp() override {
        Course("CW1", {{"index.htm", "<html>course</html>"},
                       {"images\\b.png", Pattern(1048577)},
                       {"数据\\讲义 一.txt", "非 ASCII"},
                       {"Project.ms", PROJECT}});
        // the course host is another address than the CMS's, as for a storage server
        nginx = std::make_unique<TNginx>(tmp / "nginx", store, "Courseware", "127.0.0.2");
        cms = std::make_unique<TCmsSimProcess>((tmp / "cms").string());
    }
    // Members die in reverse order, so balloons and texts would go before ctl, whose callbacks use
    // them. Dropping the controller here ends it while they are still alive.
    void TearDown() override { ctl.reset(); }

    // Publishes a course: the files go to disk with forward slashes, while RecordInfo.xml keeps
    // each path as given, backslashes included, so the client has to do the conversion itself.
    void Course(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        std::string record = "<Info>";
        for (const auto& [path, bytes] : files) {
            std::string rel = path;
            for (char& c : rel)
                if (c == '\\') c = '/';
            WriteBytes(store / name / rel, bytes);
            record += "<File Path=\"" + path + "\"/>";
        }
        WriteBytes(store / name / "RecordInfo.xml", record + "</Info>");
    }
    std::string CourseUrl(const std::string& name) const { return nginx->Url("/Courseware/" + name); }

    // selectMs is the interval at which waiting rows are picked up; a huge value keeps rows
    // waiting. An empty rowsFile is the default, and a test that restarts the controller passes
    // the same file twice.
    void Make(int selectMs = 20, const std::string& rowsFile = "") {
        TDownLoadDeps d;
        d.post = [this](std::function<void()> f) { posts.Post(std::move(f)); };
        d.balloon = [this](const std::string& b) { balloons.push_back(b); };
        // Reads downPath at each call, so a test can change the folder after the controller is
        // built.
        d.downLoadPath = [this] { return downPath; };
        d.selectIntervalMs = selectMs;
        d.progressIntervalMs = 20;
        TDownLoadFlowSettings s;
        s.LocalIPList = {"192.168.77.1"};
        s.ProgramDir = (tmp / "prog").string() + "/";
        fs::create_directories(s.ProgramDir);
        s.EditorPort = cms->Port(); // the same cms-sim answers as the editor service
        ctl = std::make_unique<TDownLoadController>(d, texts, s, rowsFile);
        // Connected before Start, so that no change of state is missed. The comparison is by
        // prefix, which also counts a state that has more text after the word.
        ctl->RowChanged.Connect([this](int, int) {
            int running = 0;
            for (const auto& r : ctl->Rows())
                if (r.State.rfind(texts.Downloading, 0) == 0) ++running;
            maxRunning = std::max(maxRunning, running);
        });
        ctl->Start();
    }
    // A failed state must match exactly, a successful one only up to the space before its
    // percentage. A row that does not exist yet is simply not done, so waiting for rows still to
    // be added works.
    bool Done(size_t row) const {
        const auto& rows = ctl->Rows();
        return row < rows.size() && (rows[row].State == texts.DownFailed ||
                                     rows[row].State.rfind(texts.DownSucceeded + " ", 0) == 0);
    }
    bool WaitDone(size_t rows) {
        return WaitForEvents(
            [&] {
                for (size_t i = 0; i < rows; ++i)
                    if (!Done(i)) return false;
                return true;
            },
            20000);
    }
    std::vector<std::string> Queries(const std::string& page) const {
        std::vector<std::string> out;
        for (const auto& r : cms->RequestsFor(page)) out.push_back(r.query);
        return out;
    }
    // The load result is not looked at: with pugixml a missing file or element yields an empty
    // text, which then fails the caller's comparison.
    static std::string Child(const fs::path& project, const char* name) {
        pugi::xml_document doc;
        doc.load_file(project.c_str());
        return doc.child("Info").child(name).text().get();
    }
};

} // namespace

TEST_F(DownLoadFlow, EditorCommandForACourseOnAnotherHostDownloadsAndHandsItOver) {
    Make();
    std::string port = std::to_string(cms->Port());
    ctl->Flow().AddDownLoadItem(CourseUrl("CW1"), "127.0.0.1", port, "77", "9", "127.0.0.2");
    ASSERT_TRUE(WaitDone(1));
    const TDownLoadRow& row = ctl->Rows()[0];
    EXPECT_EQ(row.State, texts.DownSucceeded + " 100%");
    EXPECT_EQ(row.Caption, downPath);
    fs::path folder = row.CourseFolder;
    // The course folder lies two levels below the download path, in a folder whose name starts
    // with CW.
    EXPECT_EQ(folder.parent_path().parent_path(), fs::path(downPath));
    EXPECT_EQ(folder.parent_path().filename().string().rfind("CW", 0), 0u);
    EXPECT_EQ(ReadBytes(folder / "images/b.png"), Pattern(1048577));
    EXPECT_EQ(ReadBytes(folder / "数据/讲义 一.txt"), "非 ASCII");
    EXPECT_EQ(ReadBytes(folder / "index.htm"), "<html>course</html>");
    EXPECT_EQ(Child(folder / "Project.ms", "Title"), "讲义");
    EXPECT_EQ(Child(folder / "Project.ms", "InVideoPath"), row.CourseFolder);
    EXPECT_EQ(Child(folder / "Project.ms", "VideoSavePath"), downPath + "/Editor");
    EXPECT_EQ(Child(folder / "Project.ms", "LMSServerIP"), "127.0.0.1");
    EXPECT_EQ(Child(folder / "Project.ms", "LMSServerPort"), port);

    auto reports = Queries("UpdateDownPercent.aspx");
    // Only a lower bound: the first two reports and the last one are checked, and the number in
    // between is left open. The bound also guards the indexing below.
    ASSERT_GE(reports.size(), 3u);
    std::string base = CourseUrl("CW1") + "/";
    EXPECT_EQ(reports.front(), "ID=77&DownFile=" + base +
                                   "&Percent=0&State=1&msg=--Down%20Succeed;Start%20Down--&StateType=0");
    EXPECT_NE(reports[1].find("&Percent=0&State=3&msg=--Down%20Succeed;Start%20Down--index.htm&"),
              std::string::npos)
        << reports[1];
    EXPECT_NE(reports.back().find("&Percent=100&State=4&msg=Project.ms--"), std::string::npos)
        << reports.back();
    EXPECT_EQ(Queries("DownState"), std::vector<std::string>{"ID=77&State=0"});
    EXPECT_EQ(Queries("OpenFile"), std::vector<std::string>{"ID=77&FilePath=" + row.CourseFolder +
                                                            "&IP=127.0.0.1&DeleteCourse=0"});
    // one HEAD per file (the sizes), none again by the engine
    size_t heads = 0;
    for (const auto& l : nginx->Requests())
        if (l.rfind("HEAD ", 0) == 0) ++heads;
    // CW1 has four files, and RecordInfo.xml is the fifth.
    EXPECT_EQ(heads, 5u);
}

// The URL names the same host as the CMS, so the folder comes from GetPath.aspx and nothing is
// downloaded. The row can succeed only this way, since the course is not published under that URL.
TEST_F(DownLoadFlow, CourseOnTheCmsPcIsOpenedWhereItLies) {
    fs::path own = tmp / "cms-course";
    WriteBytes(own / "Project.ms", PROJECT);
    cms->Set("course-folder", own.string());
    Make();
    std::string port = std::to_string(cms->Port());
    ctl->Flow().AddDownLoadItem("http://127.0.0.1:1/cw/5", "127.0.0.1", port, "77", "9", "");
    ASSERT_TRUE(WaitDone(1));
    EXPECT_EQ(ctl->Rows()[0].State, texts.DownSucceeded + " 100%");
    EXPECT_EQ(Queries("GetPath.aspx"), std::vector<std::string>{"ID=9"});
    auto reports = Queries("UpdateDownPercent.aspx");
    // Exactly two reports here, and the last has Percent=0 with State=4, where a downloaded course
    // ends with Percent=100.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[1].find("&Percent=0&State=4&"), std::string::npos);
    EXPECT_EQ(Queries("OpenFile"),
              std::vector<std::string>{"ID=77&FilePath=" + own.string() + "&IP=127.0.0.1&DeleteCourse=1"});
    // The project file is rewritten in the course's own folder, not in a copy.
    EXPECT_EQ(Child(own / "Project.ms", "InVideoPath"), own.string());
    for (const auto& l : nginx->Requests()) EXPECT_EQ(l.find("/Courseware/"), std::string::npos) << l;

    // the course-folder request fails: the row says so instead of staying Downloading
    cms->Set("coursefolder-mode", "refuse");
    ctl->Flow().AddDownLoadItem("http://127.0.0.1:1/cw/6", "127.0.0.1", port, "78", "10", "");
    ASSERT_TRUE(WaitDone(2));
    EXPECT_EQ(ctl->Rows()[1].State, texts.DownFailed);
    EXPECT_NE(ctl->Rows()[1].Message.find("GetPath.aspx"), std::string::npos) << ctl->Rows()[1].Message;
}

// Four courses are queued together, each with a different defect or oddity in its record, to show
// that one bad row neither blocks nor alters the next.
TEST_F(DownLoadFlow, RecordFilesThatCannotBeUsedFailTheRow) {
    WriteBytes(store / "notxml/RecordInfo.xml", "this is not xml <<<");
    // Valid XML that lists no files: the row succeeds with nothing to fetch, unlike the unreadable
    // record above.
    WriteBytes(store / "emptyinfo/RecordInfo.xml", "<Info/>");
    // The elements are called F here and File in Course; the expected message about gone.txt
    // requires the Path attribute to be read in both cases.
    WriteBytes(store / "missingfile/RecordInfo.xml",
               "<Info><F Path=\"a.txt\"/><F Path=\"gone.txt\"/></Info>");
    WriteBytes(store / "missingfile/a.txt", "a");
    Make();
    std::string port = std::to_string(cms->Port());
    struct TCase {
        std::string course, state, message, downState;
    } cases[] = {
        {"nocourse", texts.DownFailed, "RecordInfo.xml File" + texts.DownFailed, "ID=1&State=1"},
        {"notxml", texts.DownFailed, texts.ReadRecordFail, "ID=2&State=0|none"},
        {"emptyinfo", texts.DownSucceeded + " 100%", texts.DownSucceeded, "ID=3&State=0"},
        {"missingfile", texts.DownFailed, "gone.txt" + texts.DownFailed, "ID=4&State=0"},
    };
    int id = 0;
    // Ids run from 1, so the case at index i reports as ID i + 1.
    for (const auto& c : cases)
        ctl->Flow().AddDownLoadItem(CourseUrl(c.course), "127.0.0.1", port, std::to_string(++id), "9",
                                    "127.0.0.2");
    ASSERT_TRUE(WaitDone(4));
    auto states = Queries("DownState");
    for (size_t i = 0; i < 4; ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(ctl->Rows()[i].State, c.state) << c.course;
        EXPECT_EQ(ctl->Rows()[i].Message, c.message) << c.course;
    }
    // editor states in order: 1 for the missing record, none for the unreadable one, 0 then
    // 1 for the course without files (no Project.ms to hand over), 0 then 1 for the missing file
    EXPECT_EQ(states, (std::vector<std::string>{"ID=1&State=1", "ID=3&State=0", "ID=3&State=1",
                                                "ID=4&State=0", "ID=4&State=1"}));
    EXPECT_TRUE(Queries("OpenFile").empty());
    // All four rows were waiting together, yet never more than one was downloading; a 0 would mean
    // the counter saw nothing.
    EXPECT_EQ(maxRunning, 1);
}

// Rows with empty CMS, port and id arguments are plain downloads: they run in order and send
// nothing to the CMS or the editor service.
TEST_F(DownLoadFlow, CourseListRowsAreFetchedOneAfterTheOtherWithoutReports) {
    Course("CW2", {{"a.txt", "two"}});
    Course("CW3", {{"a.txt", "three"}});
    cms->Set("course-list", CourseUrl("CW1") + "|" + CourseUrl("CW2") + "|" + CourseUrl("CW3"));
    Make();
    std::vector<std::string> paths;
    ASSERT_TRUE(ctl->Flow().FetchCourseList(
        "htapp://127.0.0.1:" + std::to_string(cms->Port()) + "/UploadResource/DownXml.xml", paths));
    ASSERT_EQ(paths.size(), 3u);
    // Fetching the list leaves no copy of it in the program folder.
    EXPECT_FALSE(fs::exists(tmp / "prog/DownXml.xml"));
    // the third row is added while the first job runs: it waits for its turn
    ctl->Flow().AddDownLoadItem(paths[0], "", "", "", "", "");
    ctl->Flow().AddDownLoadItem(paths[1], "", "", "", "", "");
    bool addedDuringFirst = false;
    ctl->RowChanged.Connect([&](int row, int) {
        // RowChanged fires many times for one row, so the flag limits this to one add. It is set
        // before the add, so a RowChanged raised from within that call would not add the row
        // again.
        if (row == 0 && !addedDuringFirst && ctl->Rows()[0].State == texts.Downloading) {
            addedDuringFirst = true;
            ctl->Flow().AddDownLoadItem(paths[2], "", "", "", "", "");
        }
    });
    ASSERT_TRUE(WaitForEvents([&] { return ctl->Rows().size() == 3; }, 10000));
    EXPECT_TRUE(addedDuringFirst);
    ASSERT_TRUE(WaitDone(3));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ctl->Rows()[i].State, texts.DownSucceeded + " 100%");
        EXPECT_EQ(ctl->Rows()[i].Caption, downPath);
    }
    // Each course has its own text, so this shows that the late row fetched its own course and not
    // a neighbour's.
    EXPECT_EQ(ReadBytes(fs::path(ctl->Rows()[2].CourseFolder) / "a.txt"), "three");
    EXPECT_EQ(maxRunning, 1);
    EXPECT_TRUE(Queries("UpdateDownPercent.aspx").empty());
    EXPECT_TRUE(Queries("OpenFile").empty());
    EXPECT_TRUE(Queries("DownState").empty());

    // a list that cannot be fetched shows on a row of its own
    cms->Set("courselist-mode", "refuse");
    EXPECT_FALSE(ctl->Flow().FetchCourseList(
        "htapp://127.0.0.1:" + std::to_string(cms->Port()) + "/UploadResource/DownXml.xml", paths));
    // The failure notice is delivered by hand, with no job running, and must take the row count
    // from three to four.
    ctl->Flow().HandleEngineNotify(kastrel::NOTIFY_COURSELIST_FAILED, 0, "");
    ASSERT_EQ(ctl->Rows().size(), 4u);
    EXPECT_EQ(ctl->Rows()[3].State, texts.DownFailed);
    EXPECT_EQ(ctl->Rows()[3].Message, "DownLoad Course Info List" + texts.DownFailed);
    EXPECT_EQ(ctl->Rows()[2].State, texts.DownSucceeded + " 100%"); // the last job's row is untouched
}

// Caption is fixed when the row is added, the course folder when it is picked. VideoSavePath and
// the balloon follow the caption, so they still name the old path.
TEST_F(DownLoadFlow, DownLoadPathChangedBetweenAddAndPick) {
    Make();
    std::string oldPath = downPath;
    ctl->Flow().AddDownLoadItem(CourseUrl("CW1"), "127.0.0.1", std::to_string(cms->Port()), "77", "9",
                                "127.0.0.2");
    downPath = (tmp / "newroot").string(); // before the timer picks the row
    ASSERT_TRUE(WaitDone(1));
    const TDownLoadRow& row = ctl->Rows()[0];
    EXPECT_EQ(row.Caption, oldPath);
    EXPECT_EQ(fs::path(row.CourseFolder).parent_path().parent_path(), fs::path(downPath));
    EXPECT_EQ(Child(fs::path(row.CourseFolder) / "Project.ms", "VideoSavePath"), oldPath + "/Editor");
    ASSERT_FALSE(balloons.empty());
    EXPECT_NE(balloons.back().find(oldPath), std::string::npos);
}

// Three controllers share one rows file: the first only queues, the second loads and finishes the
// rows, the third must find none.
TEST_F(DownLoadFlow, RowsComeBackAfterARestart) {
    std::string rowsFile = (tmp / "prog/DownLoadInfo.xml").string();
    Make(3600000, rowsFile); // never picked in this run
    ctl->Flow().AddDownLoadItem(CourseUrl("CW1"), "", "", "", "", "");
    // No course is published under this name, so this row must fail. The two different ends show
    // that the rows came back in their order.
    ctl->Flow().AddDownLoadItem(CourseUrl("CW1") + "x", "", "", "", "", "");
    ctl.reset();
    ASSERT_TRUE(fs::exists(rowsFile));
    Make(20, rowsFile);
    ASSERT_EQ(ctl->Rows().size(), 2u);
    // Checked before any event runs, so this is the loaded row; its URL has gained a closing
    // slash.
    EXPECT_EQ(ctl->Rows()[0].BaseURL, CourseUrl("CW1") + "/");
    ASSERT_TRUE(WaitDone(2));
    EXPECT_EQ(ctl->Rows()[0].State, texts.DownSucceeded + " 100%");
    EXPECT_EQ(ctl->Rows()[1].State, texts.DownFailed);
    ctl.reset();
    // done rows are not kept
    Make(20, rowsFile);
    // The failed row is dropped as well as the successful one.
    EXPECT_TRUE(ctl->Rows().empty());
}
