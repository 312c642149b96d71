// "/DisposeMp4": the description from a web server of the test's own, the template copied
// without overwriting, Framelift's still picture, "Video1.mp4" and "Index.xml" with StopTime.
#include "tests/server/uCommandTestKit.h"

#include "common/uConfig.h"
#include "common/uHttpClient.h"
#include "common/uInstallPaths.h"
#include "server/packaging/uFrameliftLoader.h"
#include "server/packaging/uMp4Packager.h"
#include "tests/framelift/uTestVideos.h"

#include <cstring>
#include <pugixml.hpp>

using namespace kastrel;
using namespace kastrel::testkit;
using framelift::test::EVideo;

namespace {

// Runs the packaging of an uploaded video from its XML description to the finished folder, and
// checks what is left on disk after success, refusal and a simulated crash. Dispose publishes a
// description on the fixture's web server and lets the packager fetch it, while other tests call
// Package directly with the fields. The grab function and the clock are passed in, so durations
// and times can be fixed; FakeGrab reads its duration from a shared global that must be set before
// the call. The reply is the duration in milliseconds as text, -1 when no usable video is found,
// or -2 when the still picture fails.
std::string Description(const std::string& filePath, const std::string& title = "Lecture",
                        const std::string& author = "Wang") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MSG><FilePath>" + filePath + "</FilePath><Title>" +
           title + "</Title><Author>" + author + "</Author></MSG>";
}

// Months count from 0 and years from 1900 in std::tm, so tm_mon 4 is May and the date comes out as
// 2026-05-01.
std::tm At(int h, int m, int s) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 1;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

// A Framelift stand-in with a fixed result, for durations no test should have to encode.
int64_t gFakeDuration = 0;
// Reports success without opening the video or writing a picture, so tests that use it must not
// expect 000.jpg.
int FakeGrab(const char*, int64_t* duration, int32_t* width, int32_t* height) {
    *duration = gFakeDuration;
    *width = 320;
    *height = 240;
    return 0;
}
// Any result but 0 counts as failure; the outputs stay unset, so the packager must not read them.
int FailingGrab(const char*, int64_t*, int32_t*, int32_t*) {
    return 1;
}

// Each test gets its own template folder beside the storage root, with one file at the top and one
// in a subfolder, so that copying has to descend.
class Mp4Packager : public RecvFixture {
protected:
    // The base runs first because the template and the executable folder are both placed under its
    // dir.
    void SetUp() override {
        RecvFixture::SetUp();
        SetExeDir(dir.string());
        fs::create_directories(dir / "Concent" / "skin");
        std::ofstream(dir / "Concent" / "index.htm") << "template index";
        std::ofstream(dir / "Concent" / "skin" / "a.css") << "template css";
    }
    // The executable folder is reset before the base takes down the directory it points to.
    void TearDown() override {
        SetExeDir("");
        RecvFixture::TearDown();
    }
    // The clock lambda holds its own copy of now, so it stays valid after this call and gives the
    // same time on every reading.
    server::TMp4Packager Packager(server::TGetVideoSaveJpg grab, std::tm now = At(9, 5, 10)) {
        return server::TMp4Packager(storage.get(), grab, (dir / "Concent").string(), [now] { return now; });
    }
    // Each call replaces the description at the same address, so one test can dispose of several
    // in turn.
    std::string Dispose(const server::TMp4Packager& p, const std::string& description) {
        web.Put("/desc.xml", description);
        THttpClient source(THttpClientOptions{2000, 5000});
        return p.DisposeMp4(web.Url("/desc.xml"), source);
    }
    fs::path PlaceVideo(const std::string& rel) {
        fs::create_directories(Stored(rel).parent_path());
        return framelift::test::Place(EVideo::Five, Stored(rel).parent_path(),
                                      Stored(rel).filename().string());
    }
    // The returned node points into doc, so the caller owns the document and must keep it alive
    // while reading the node.
    pugi::xml_node Index(pugi::xml_document& doc, const std::string& folder) {
        EXPECT_TRUE(doc.load_file(Stored(folder + "/Index.xml").c_str())) << folder;
        return doc.child("Info");
    }
    // The library is static because the returned function pointer is used after this call ends;
    // unloading it would leave the pointer dangling. It is loaded once and shared by the tests
    // that need real pictures.
    static server::TGetVideoSaveJpg RealFramelift() {
        static server::TFrameliftLibrary lib({FRAMELIFT_PATH});
        EXPECT_TRUE(lib.Loaded()) << lib.Error();
        return lib.GetVideoSaveJpg();
    }
    TFakeWeb web;
};

} // namespace

TEST_F(Mp4Packager, PackagesAnUploadedVideo) {
    PlaceVideo("D/Courses/V1/lecture.mp4");
    fs::create_directories(Stored("D/Courses/V1/skin"));
    std::ofstream(Stored("D/Courses/V1/skin/a.css")) << "course's own css";
    auto probe = framelift::test::Probe(framelift::test::Video(EVideo::Five));

    // Windows form with "/" and a doubled separator, as the CMS may send it.
    std::string reply =
        Dispose(Packager(RealFramelift()), Description("D:/Courses//V1/lecture.mp4", "课程", "王"));
    EXPECT_EQ(reply, std::to_string(probe.durationMs));
    // lecture.mp4 is missing from the list because it was renamed to Video1.mp4, not copied.
    EXPECT_EQ(framelift::test::Listing(Stored("D/Courses/V1")),
              (std::vector<std::string>{"000.jpg", "Index.xml", "Video1.mp4", "index.htm", "skin"}));
    EXPECT_EQ(ReadAll(Stored("D/Courses/V1/skin/a.css")), "course's own css"); // not overwritten
    EXPECT_EQ(ReadAll(Stored("D/Courses/V1/index.htm")), "template index");
    EXPECT_EQ(framelift::test::ReadJpeg(Stored("D/Courses/V1/000.jpg")).width, 136);

    std::string text = ReadAll(Stored("D/Courses/V1/Index.xml"));
    // rfind with position 0 can match only at the start, so this demands the UTF-8 byte order mark
    // and the declaration as the very first bytes.
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
    pugi::xml_document doc;
    pugi::xml_node info = Index(doc, "D/Courses/V1");
    std::vector<std::string> names;
    for (auto n : info.children()) names.push_back(n.name());
    // Comparing the names as a list fixes the order of the elements as well as their presence.
    EXPECT_EQ(names, (std::vector<std::string>{"Teacher", "Time", "Address", "Title", "Video1", "Video2",
                                               "VGA", "File", "StopTime"}));
    EXPECT_STREQ(info.child("Teacher").text().get(), "王");
    EXPECT_STREQ(info.child("Title").text().get(), "课程");
    EXPECT_STREQ(info.child("Time").text().get(), "2026-05-01 09:05:10");
    // Time pads the hour to two digits and StopTime does not: 09:05:10 plus the five seconds of
    // the clip gives 9:05:15. The two formats must stay different.
    EXPECT_STREQ(info.child("StopTime").text().get(), "2026-05-01 9:05:15");
    EXPECT_EQ(info.child("Video1").attribute("Width").as_int(), probe.width);
    EXPECT_EQ(info.child("Video1").attribute("Height").as_int(), probe.height);
    EXPECT_STREQ(info.child("VGA").attribute("Width").value(), "0");
    EXPECT_STREQ(info.child("File").attribute("Style").value(), "mp4");

    std::vector<std::string> lines = ServerLogMessages();
    std::vector<std::string> expected = {"处理MP4命令", "D:\\Courses\\V1\\lecture.mp4",
                                         "拷贝模版",    "生成缩略图",
                                         "修改文件名",  "生成Index.xml文件"};
    // std::search wants the six messages next to each other and in this order; other lines may
    // stand before or after them but not between. The path is logged in Windows form with the
    // doubled separator gone.
    auto at = std::search(lines.begin(), lines.end(), expected.begin(), expected.end());
    EXPECT_NE(at, lines.end());
}

// 23:30:00 plus 3600000 ms gives 24:30:00 on the same date, since the hour runs past 23 instead of
// moving to the next day. In the last row 5025000 ms is 5025 s, or 1 h 23 min 45 s.
TEST_F(Mp4Packager, StopTimeAddsTheDurationWithoutWrapping) {
    struct {
        std::tm now;
        int64_t durationMs;
        const char* time;
        const char* stop;
    } cases[] = {
        {At(23, 30, 0), 3600000, "2026-05-01 23:30:00", "2026-05-01 24:30:00"},
        {At(9, 5, 10), 75000, "2026-05-01 09:05:10", "2026-05-01 9:06:25"},
        {At(0, 0, 0), 5025000, "2026-05-01 00:00:00", "2026-05-01 1:23:45"},
    };
    int i = 0;
    for (const auto& c : cases) {
        // A new folder for each case is needed because the first package leaves a Video1.mp4,
        // which would stop the next rename.
        std::string folder = "D/S" + std::to_string(i++);
        PlaceVideo(folder + "/v.mp4");
        gFakeDuration = c.durationMs;
        auto p = Packager(FakeGrab, c.now);
        EXPECT_EQ(p.Package({Stored(folder + "/v.mp4").string(), "A", "T"}), std::to_string(c.durationMs));
        pugi::xml_document doc;
        pugi::xml_node info = Index(doc, folder);
        EXPECT_STREQ(info.child("Time").text().get(), c.time);
        EXPECT_STREQ(info.child("StopTime").text().get(), c.stop);
    }
}

TEST_F(Mp4Packager, ExistingVideo1KeepsTheNewVideosName) {
    PlaceVideo("D/C/new.mp4");
    std::ofstream(Stored("D/C/Video1.mp4")) << "the earlier video";
    gFakeDuration = 1000;
    // The name Video1.mp4 is taken, so the rename is skipped but the package still succeeds and
    // gets its index. Overwriting here would lose the earlier video.
    EXPECT_EQ(Packager(FakeGrab).Package({"D:\\C\\new.mp4", "", ""}), "1000");
    EXPECT_TRUE(fs::exists(Stored("D/C/new.mp4")));
    EXPECT_EQ(ReadAll(Stored("D/C/Video1.mp4")), "the earlier video");
    EXPECT_TRUE(fs::exists(Stored("D/C/Index.xml")));
}

TEST_F(Mp4Packager, NoStillPictureAnswersMinusTwo) {
    // A missing function and one that fails must look alike to the caller: both answer -2.
    for (server::TGetVideoSaveJpg grab :
         {server::TGetVideoSaveJpg(nullptr), server::TGetVideoSaveJpg(FailingGrab)}) {
        // The first round leaves template files behind, so the folder is cleared to let the second
        // prove its own copy.
        fs::remove_all(Stored("D/C"));
        PlaceVideo("D/C/v.mp4");
        TTraceLog trace;
        EXPECT_EQ(Packager(grab).Package({"D:\\C\\v.mp4", "", ""}), "-2");
        EXPECT_TRUE(fs::exists(Stored("D/C/v.mp4")));
        // The index is written only after a picture was made, so a failed package is not left
        // looking complete.
        EXPECT_FALSE(fs::exists(Stored("D/C/Index.xml")));
        EXPECT_TRUE(fs::exists(Stored("D/C/index.htm"))); // the template stays
        EXPECT_TRUE(LogHas("生成缩略图失败"));
        EXPECT_TRUE(trace.Has("Receptra:生成缩略图失败"));
    }
    // The error has to name the path that was tried, or a failed load could not be traced to its
    // place.
    server::TFrameliftLibrary missing({(dir / "nowhere" / "libframelift.so").string()});
    EXPECT_FALSE(missing.Loaded());
    EXPECT_NE(missing.Error().find("nowhere"), std::string::npos);
}

TEST_F(Mp4Packager, FrameliftIsFoundInTheLibraryFolderBesideTheBinaries) {
    server::TFrameliftLibrary lib; // test binaries live in bin/, the library in lib/
    EXPECT_TRUE(lib.Loaded()) << lib.Error();
}

TEST_F(Mp4Packager, NoVideoAnswersMinusOneAndTouchesNothing) {
    fs::create_directories(dir / "outside");
    // A real video lies outside, so the refused paths would find a playable file if they were
    // followed.
    framelift::test::Place(EVideo::Five, dir / "outside", "v.mp4");
    fs::create_directories(Stored("D/C"));
    fs::create_symlink(dir / "outside", Stored("D/C/link"));
    // The grab would succeed, so a -1 below comes from the path and not from the picture step.
    auto p = Packager(FakeGrab);
    // The last path climbs from Storage/D/C through three parents to dir and then enters outside;
    // the one before it gets there through the link.
    for (const std::string& path :
         {std::string(), std::string("D:\\C\\none.mp4"), (dir / "outside/v.mp4").string(),
          std::string("D:\\C\\link\\v.mp4"), std::string("D:\\C\\..\\..\\..\\outside\\v.mp4")})
        EXPECT_EQ(p.Package({path, "", ""}), "-1") << path;
    // A template copied into the folder or a renamed video would show in this list.
    EXPECT_EQ(framelift::test::Listing(dir / "outside"), std::vector<std::string>{"v.mp4"});
    EXPECT_EQ(Dispose(p, "<?xml version=\"1.0\"?><Other/>"), "-1"); // no MSG: no path
}

TEST_F(Mp4Packager, UnreadableDescriptionOrMissingTemplateThrow) {
    PlaceVideo("D/C/v.mp4");
    auto p = Packager(FakeGrab);
    // The XML breaks off inside FilePath. A description that cannot be parsed throws, while a
    // well-formed one without a path answers -1.
    EXPECT_THROW(Dispose(p, "<MSG><FilePath>"), std::runtime_error);
    THttpClient source(THttpClientOptions{2000, 5000});
    EXPECT_THROW(p.DisposeMp4(web.Url("/none.xml"), source), std::runtime_error);
    // A scheme other than HTTP must fail in the fetch, or a description could be read from a local
    // file.
    EXPECT_THROW(p.DisposeMp4("file:///etc/passwd", source), std::runtime_error);
    fs::remove_all(dir / "Concent");
    EXPECT_THROW(Dispose(p, Description("D:\\C\\v.mp4")), std::runtime_error);
    // The missing template is noticed before the folder is changed: the video keeps its name and
    // nothing is added.
    EXPECT_EQ(framelift::test::Listing(Stored("D/C")), std::vector<std::string>{"v.mp4"});
}

TEST_F(Mp4Packager, SixteenAtOnceThroughTheService) {
    server::THttpCommandService http(TAllowList("127.0.0.1"), TAllowList(""), storage.get());
    server::AddMp4PackagerCommand(http, storage.get(), RealFramelift());
    // Port 0 lets the system pick a free port, which Port() reports afterwards.
    ASSERT_TRUE(http.Start("127.0.0.1", 0));
    auto probe = framelift::test::Probe(framelift::test::Video(EVideo::Five));
    constexpr int N = 16;
    for (int i = 0; i < N; ++i) {
        PlaceVideo("D/M/" + std::to_string(i) + "/up.mp4");
        // Half in Windows form, half as POSIX paths inside the root.
        std::string path = i % 2 ? "D:\\M\\" + std::to_string(i) + "\\up.mp4"
                                 : Stored("D/M/" + std::to_string(i) + "/up.mp4").string();
        // Each request has its own description, folder and title, so a mix-up between threads
        // shows as a wrong title in an index.
        web.Put("/d" + std::to_string(i), Description(path, "T" + std::to_string(i)));
    }
    // The vector has its full size before the threads start, so each writes its own element and no
    // lock is needed.
    std::vector<std::string> replies(N);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes i while the threads run.
    for (int i = 0; i < N; ++i)
        threads.emplace_back([&, i] {
            THttpClient cli(THttpClientOptions{2000, 60000});
            std::string body;
            // The description's address is itself a query value, so it has to be percent-encoded
            // to arrive whole.
            auto res = cli.Get("http://127.0.0.1:" + std::to_string(http.Port()) +
                                   "/DisposeMp4?FilePath=" + UrlEncodeUtf8(web.Url("/d" + std::to_string(i))),
                               body);
            replies[i] = std::to_string(res.status) + " " + body;
        });
    // All replies are read only after every thread has ended.
    for (auto& t : threads) t.join();
    for (int i = 0; i < N; ++i) {
        std::string folder = "D/M/" + std::to_string(i);
        EXPECT_EQ(replies[i], "200 " + std::to_string(probe.durationMs)) << i;
        EXPECT_EQ(framelift::test::Listing(Stored(folder)),
                  (std::vector<std::string>{"000.jpg", "Index.xml", "Video1.mp4", "index.htm", "skin"}))
            << i;
        pugi::xml_document doc;
        EXPECT_EQ(std::string(Index(doc, folder).child("Title").text().get()), "T" + std::to_string(i));
    }
}

TEST_F(Mp4Packager, TemplateCopyNeverWritesThroughALink) {
    PlaceVideo("D/C/v.mp4");
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside" / "victim") << "keep";
    // Two kinds of link stand where the template has entries: a file link that a plain copy would
    // write through, and a folder link that would carry skin/a.css outside.
    fs::create_symlink(dir / "outside" / "victim", Stored("D/C/index.htm"));
    fs::create_symlink(dir / "outside", Stored("D/C/skin"));
    gFakeDuration = 1000;
    // The links do not fail the package; their names count as taken and the rest goes on.
    EXPECT_EQ(Packager(FakeGrab).Package({"D:\\C\\v.mp4", "", ""}), "1000");
    EXPECT_EQ(ReadAll(dir / "outside" / "victim"), "keep");
    EXPECT_EQ(framelift::test::Listing(dir / "outside"), std::vector<std::string>{"victim"});
}

namespace {
// The type does not derive from std::exception, so a handler for ordinary errors in the packager
// cannot swallow it, and EXPECT_THROW can tell it from a real failure.
struct TCrash {};
} // namespace

// A crash at any step, stood for by a throw from the step hook: the repeated command completes
// exactly the package its record names, with every file whole, and leaves the operator's own
// files alone.
TEST_F(Mp4Packager, ARepeatAfterACrashAtAnyStepCompletesThePackage) {
    // A second template file gives the copy two separate steps to stop at, and its 5000 bytes make
    // a cut copy easy to tell from a whole one.
    std::ofstream(dir / "Concent" / "play.htm") << std::string(5000, 'p');
    const auto probe = framelift::test::Probe(framelift::test::Video(EVideo::Five));
    const char* steps[] = {"record", "copy:index.htm", "copy:play.htm", "grab", "rename", "index"};
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        // For a copy step, step + 5 skips the prefix with its colon, so copy:play.htm works in
        // D/Crash/play.htm. Separate folders keep one step's leftovers from helping the next.
        const std::string folder = std::string("D/Crash/") + (std::strchr(step, ':') ? step + 5 : step);
        PlaceVideo(folder + "/lecture.mp4");
        fs::create_directories(Stored(folder + "/skin"));
        std::ofstream(Stored(folder + "/skin/a.css")) << "course's own css";
        // substr(2) drops the leading D/, so D/Crash/grab becomes D:/Crash/grab/lecture.mp4 in the
        // description.
        const std::string description = Description("D:/" + folder.substr(2) + "/lecture.mp4");

        server::TMp4Packager crashing = Packager(RealFramelift());
        // The hook is called with the name of each step and throws at the chosen one, leaving the
        // disk as it was at that point.
        crashing.SetStepHook([&](const std::string& s) {
            if (s == step) throw TCrash{};
        });
        EXPECT_THROW(Dispose(crashing, description), TCrash);
        // A copy cut short by a crash of the old kind: named by the record, so copied again.
        if (std::string(step) == "grab") fs::resize_file(Stored(folder + "/play.htm"), 0);

        // A new packager without a hook repeats the command, so what it knows of the first attempt
        // comes from the disk alone. After the rename and index steps it must succeed although
        // lecture.mp4 may already have its new name.
        EXPECT_EQ(Dispose(Packager(RealFramelift()), description), std::to_string(probe.durationMs));
        EXPECT_EQ(framelift::test::Listing(Stored(folder)),
                  (std::vector<std::string>{"000.jpg", "Index.xml", "Video1.mp4", "index.htm", "play.htm",
                                            "skin"}));
        EXPECT_EQ(ReadAll(Stored(folder + "/play.htm")), std::string(5000, 'p'));
        EXPECT_EQ(ReadAll(Stored(folder + "/index.htm")), "template index");
        // This file was there before the first attempt, so neither the first run nor the repeat
        // may count it as a copy of its own.
        EXPECT_EQ(ReadAll(Stored(folder + "/skin/a.css")), "course's own css");
        pugi::xml_document doc;
        EXPECT_EQ(Index(doc, folder).child("Video1").attribute("Width").as_int(), probe.width);
        // Complete: the record is gone, so a third call finds no video, as before.
        EXPECT_TRUE(!fs::exists(dir / "Packages") || fs::is_empty(dir / "Packages"));
        EXPECT_EQ(Dispose(Packager(RealFramelift()), description), "-1");
    }
}

// An operator's own file where the template has one is never replaced, even when it is
// shorter than the template's: the record names only what the package copied.
TEST_F(Mp4Packager, AnOperatorsShortFileIsNotTakenForACutCopy) {
    PlaceVideo("D/Own/lecture.mp4");
    // One byte against the 14 of the template's index.htm: judging by size alone would take this
    // for a cut copy and replace it.
    std::ofstream(Stored("D/Own/index.htm")) << "x";
    server::TMp4Packager crashing = Packager(RealFramelift());
    crashing.SetStepHook([](const std::string& s) {
        // The template has been copied by the time of the grab step, so the repeat meets both the
        // package's own copies and the operator's file.
        if (s == "grab") throw TCrash{};
    });
    EXPECT_THROW(Dispose(crashing, Description("D:/Own/lecture.mp4")), TCrash);
    EXPECT_NE(Dispose(Packager(RealFramelift()), Description("D:/Own/lecture.mp4")), "-1");
    EXPECT_EQ(ReadAll(Stored("D/Own/index.htm")), "x");
}

// 90000 ms is 90 s, so 23:59:00 becomes 24:00:30 with the date unchanged. The date is carried
// along as plain text, which is why d works as one, and 999 ms is less than a whole second and
// adds nothing. Extra spaces shrink to one, and missing seconds count as 0: 10:00 plus 61 s gives
// 10:01:01 after the space that follows an empty date.
TEST(ShiftTime, MovesWithoutWrapping) {
    struct {
        long long ms;
        const char* in;
        const char* out;
    } cases[] = {
        {90000, "2024-05-01 23:59:00", "2024-05-01 24:00:30"},
        {0, "2024-05-01 08:05:09", "2024-05-01 8:05:09"},
        {999, "2024-05-01 00:00:00", "2024-05-01 0:00:00"},
        {3600000LL * 30, "d 00:00:00", "d 30:00:00"},
        {1000, "2024-05-01   10:00:00 ", "2024-05-01 10:00:01"},
        {61000, "10:00", " 10:01:01"}, // no date part
    };
    for (const auto& c : cases) EXPECT_EQ(server::ShiftTime(c.ms, c.in), c.out) << c.in;
    // Hour 25 is refused on input although a result may reach 30, so a shifted time cannot always
    // be shifted again. Minute 61, a word and an empty time are refused too, even with a shift of
    // 0.
    for (const char* bad : {"2024-05-01 25:00:00", "2024-05-01 noon", "2024-05-01 ", "2024-05-01 10:61:00"})
        EXPECT_THROW(server::ShiftTime(0, bad), std::invalid_argument) << bad;
}
