// Receptra's controller with the real transcoder loaded from the build: a conversion over
// HTTP, a damaged source, the release of running jobs at program end, and a missing library.
#include "tests/framelift/uHostileMedia.h"
#include "tests/support/uFreePort.h"
#include "tests/transcode/uTransCodeVideos.h"
#include "tests/transfer/recv/uRecvTestKit.h"

#include "common/uIniFile.h"
#include "common/uInstallPaths.h"
#include "server/app/uReceptraController.h"
#include "transcode/uTransCode.h"

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <httplib.h>
#include <sys/types.h>
#include <unistd.h>

using namespace kastrel;
using namespace kastrel::testkit;

namespace {

// Drives a real controller through its own HTTP port, while a small page server in the same
// process plays the site that supplies job and description XML. A test puts a clip in the storage
// folder, gets a running controller from Started, asks for a conversion and then polls
// QueryConvert until a final number comes back. Page handlers and tests share sourceName, so it
// has to be set before the request whose page should name it. Outcomes are read from HTTP bodies,
// the controller's rows, the log and the files left in the folder.
class ReceptraTransCode : public RecvFixture {
protected:
    void SetUp() override {
        RecvFixture::SetUp();
        home = dir / "home";
        fs::create_directories(home / "Storage" / "D" / "In");
        page.Get("/desc", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content("<MSG><FilePath>D:\\In\\" + sourceName +
                                "</FilePath><Title>T</Title><Author>A</Author></MSG>",
                            "text/xml");
        });
        // The output name is fixed, so every job a test starts writes to the same out.mp4.
        page.Get("/job", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content("<Items><Item FilePath=\"D:\\In\\" + sourceName +
                                "\" ToFilePath=\"D:\\In\\out.mp4\"/></Items>",
                            "text/xml");
        });
        // Binding before the thread starts makes the port known here and lets the system choose a
        // free one.
        pagePort = page.bind_to_any_port("127.0.0.1");
        pageThread = std::thread([this] { page.listen_after_bind(); });
        // A stop that came before the listen loop was running could be lost, and the join in
        // TearDown would then wait forever.
        WaitFor([this] { return page.is_running(); });
    }
    void TearDown() override {
        // Stopping makes listen_after_bind return, which lets the join finish. The join cannot be
        // left out: destroying a thread that is still joinable ends the whole process.
        page.stop();
        pageThread.join();
        RecvFixture::TearDown();
    }
    // Each call draws two new ports, which is what makes a further attempt in Started worthwhile.
    // The file must be written before the controller is created.
    void WriteIni(const std::string& preset, const std::string& library = "") {
        TIniFile ini((home / "Receptra.ini").string());
        ini.WriteInteger("Upload", "Port", kastrel::testing::FreeLoopbackPort());
        ini.WriteInteger("HttpServer", "Port", kastrel::testing::FreeLoopbackPort());
        ini.WriteInteger("Socket", "Number", 1);
        ini.WriteString("Security", "AllowFrom", "127.0.0.1");
        ini.WriteString("TransCode", "Preset", preset);
        ini.WriteString("TransCode", "Library", library);
        ini.Save();
    }
    // A controller with both ports open. A port that was free a moment ago may be taken by
    // the time the controller binds it when many suites run at once: then new ports.
    std::unique_ptr<server::TReceptraController> Started(const std::string& preset,
                                                         const std::string& library = "") {
        // A controller that misses a port is destroyed at the end of its pass, before the next one
        // is made. After five misses the test is marked failed and null is returned, so callers
        // check the pointer before using it.
        for (int attempt = 0; attempt < 5; ++attempt) {
            WriteIni(preset, library);
            auto c = std::make_unique<server::TReceptraController>(
                home.string(), [this](const std::string& t) { notices.push_back(t); }, "127.0.0.1");
            c->FormCreate();
            if (c->Listening() && c->Http()) return c;
        }
        ADD_FAILURE() << "no free ports for the controller";
        return nullptr;
    }
    // Only the body is returned, whatever the HTTP status. A request that got no response becomes
    // "<no answer>", which cannot be confused with an empty body.
    std::string Get(server::TReceptraController& c, const std::string& target) {
        httplib::Client cli("127.0.0.1", c.Config().HttpPort);
        auto res = cli.Get(target.c_str());
        return res ? res->body : "<no answer>";
    }
    // URLPath carries only port and path, for example "40000/job", whereas Dispose passes a
    // complete URL.
    std::string Convert(server::TReceptraController& c, const std::string& id = "Rec1") {
        return Get(c, "/ConvetMp4?URLPath=" + std::to_string(pagePort) + "/job&OnlyID=" + id);
    }
    std::string Dispose(server::TReceptraController& c) {
        return Get(c, "/DisposeMp4?FilePath=http://127.0.0.1:" + std::to_string(pagePort) + "/desc");
    }
    fs::path In(const std::string& name) const { return home / "Storage" / "D" / "In" / name; }

    fs::path home;
    std::vector<std::string> notices;
    std::string sourceName = "lecture.mp4";
    httplib::Server page;
    std::thread pageThread;
    int pagePort = 0;
};

} // namespace

TEST_F(ReceptraTransCode, ConvertsAndADamagedSourceAnswersMinusTwo) {
    transcode::test::MakeClip(In("lecture.mp4"), transcode::test::TClip{3});
    transcode::test::MakeClip(In("damaged.mp4"), transcode::test::TClip{3});
    transcode::test::ZeroMediaData(In("damaged.mp4"));
    auto started = Started("veryfast");
    ASSERT_TRUE(started);
    server::TReceptraController& c = *started;
    ASSERT_EQ(Convert(c), "0");
    std::string reply;
    // The lambda keeps the latest reply, so a timeout prints the last progress seen.
    ASSERT_TRUE(WaitFor([&] { return (reply = Get(c, "/QueryConvert?OnlyID=Rec1")) == "100"; }, 20000))
        << reply;
    EXPECT_EQ(transcode::test::ProbeOutput(In("out.mp4")).videoCodec, "h264");
    // A final result is handed out once: after "100" the same query answers "-1", and the ID can
    // be used again below.
    EXPECT_EQ(Get(c, "/QueryConvert?OnlyID=Rec1"), "-1");

    sourceName = "damaged.mp4";
    ASSERT_EQ(Convert(c), "0");
    ASSERT_TRUE(WaitFor([&] { return (reply = Get(c, "/QueryConvert?OnlyID=Rec1")) == "-2"; }, 20000))
        << reply;
    EXPECT_EQ(Get(c, "/QueryConvert?OnlyID=Rec1"), "-1");
    c.tmrTransCodeTimer();
    auto rows = c.TransCode()->Rows();
    // Both conversions used the ID Rec1, yet the second adds a row of its own and leaves the
    // finished one at 100.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].progress, "100");
    EXPECT_EQ(rows[1].progress, "-2");
    EXPECT_EQ(rows[1].done, "1");
    EXPECT_TRUE(LogContains("no picture could be decoded from " + In("damaged.mp4").string()));
    EXPECT_TRUE(LogContains("TransCode job Rec1 failed"));
    c.FormDestroy();
    TIniFile ini((home / "Receptra.ini").string());
    EXPECT_EQ(ini.ReadString("TransCode", "Preset", "?"), "veryfast");
    // WriteIni sets none of these three keys, and the fallback -1 differs from each expected
    // value. So 23, 128 and 0 can only come from the file as the controller left it.
    EXPECT_EQ(ini.ReadInteger("TransCode", "CRF", -1), 23);
    EXPECT_EQ(ini.ReadInteger("TransCode", "AudioKbps", -1), 128);
    EXPECT_EQ(ini.ReadInteger("TransCode", "MaxJobs", -1), 0);
}

TEST_F(ReceptraTransCode, ProgramEndReleasesRunningJobs) {
    // The longer clip and the slow preset keep the encoder busy, so that FormDestroy meets a job
    // in progress.
    transcode::test::MakeClip(In("lecture.mp4"), transcode::test::TClip{20});
    auto started = Started("veryslow");
    ASSERT_TRUE(started);
    server::TReceptraController& c = *started;
    ASSERT_EQ(Convert(c), "0");
    ASSERT_TRUE(WaitFor(
        [&] {
            c.tmrTransCodeTimer();
            std::string p = c.TransCode()->Rows().at(0).progress;
            return p != "0";
        },
        20000));
    // With a job already at 100 the checks below would say nothing about releasing a running one.
    ASSERT_LT(std::stoi(c.TransCode()->Rows().at(0).progress), 100);
    c.FormDestroy();
    EXPECT_FALSE(fs::exists(In("out.mp4")));
    EXPECT_FALSE(fs::exists(In("out.mp4.part")));
}

TEST_F(ReceptraTransCode, WithoutTheLibraryReceptraRunsAndSaysNoTranscoder) {
    transcode::test::MakeClip(In("lecture.mp4"), transcode::test::TClip{1, false});
    // Nothing creates this folder, so loading fails, but Started still requires both ports to
    // open.
    auto started = Started("veryfast", (dir / "nowhere" / "libtranscode.so").string());
    ASSERT_TRUE(started);
    server::TReceptraController& c = *started;
    EXPECT_EQ(Convert(c), std::to_string(TC_NO_TRANSCODER));
    EXPECT_EQ(Get(c, "/QueryConvert?OnlyID=Rec1"), "-1");
    EXPECT_TRUE(LogContains("No transcoder ("));
    EXPECT_TRUE(LogContains("nowhere/libtranscode.so"));
}

namespace {

// The media helpers this process started, by reading every process's parent.
std::vector<pid_t> MediaHelpers() {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (dirent* e = ::readdir(proc)) {
        // Names that are not numbers, such as "self", give 0 and are skipped.
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The line looks like "123 (kastrel-media) S 45 ...". A process name may itself hold
        // blanks or brackets, so the last ")" marks its end, and two characters further the state
        // and the parent follow. A process that vanished meanwhile leaves the text empty and is
        // passed over.
        const auto close = text.rfind(')');
        if (close == std::string::npos || text.find("(kastrel-media)") == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        // State Z is a process that has ended but has not been waited for, so it does not count as
        // running.
        if (ppid == ::getpid() && state != 'Z') pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
}

// Resident memory of this process, which is also the controller's, as it runs inside the test.
// Without a VmRSS line the result is -1.
long RssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The count includes the descriptor the iteration itself holds open. That adds the same to every
// count, so differences between two counts stay right.
std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

} // namespace

// Uploads that are playlists or concat lists under a video's name: both commands refuse them
// at the open, nothing outside the storage is read, and receptrad keeps its descriptors.
TEST_F(ReceptraTransCode, HostileUploadsReachNothingOutsideTheStorage) {
    using framelift::test::EHostile;
    // This folder lies beside home, not under it, and so is outside the storage.
    const fs::path outside = framelift::test::MakeOutsideSegment(dir / "outside");
    fs::create_directories(home / "Concent");
    std::ofstream(home / "Concent" / "play.htm") << "<html></html>";
    // The template is looked up in the program folder.
    const std::string exeDir = GetExeDir();
    SetExeDir(home.string());
    // The program folder is a setting of the whole process, so it is put back even when an ASSERT
    // leaves the test early. Being declared before the controller, this object is destroyed after
    // it.
    struct TRestore {
        std::string d;
        ~TRestore() { SetExeDir(d); }
    } restore{exeDir};
    auto started = Started("veryfast");
    ASSERT_TRUE(started);
    server::TReceptraController& c = *started;
    transcode::test::MakeClip(In("lecture.mp4"), transcode::test::TClip{20});
    sourceName = "lecture.mp4";
    ASSERT_EQ(Convert(c, "Long"), "0"); // a job that runs beside the hostile ones
    // Taken once the controller is up and the long job accepted, so their start-up descriptors are
    // not charged to the hostile files.
    const std::size_t fdsBefore = OpenDescriptors();
    for (EHostile kind :
         {EHostile::HlsOutside, EHostile::HlsLive, EHostile::ConcatRepeat, EHostile::ConcatSelf}) {
        sourceName = "v.mp4";
        framelift::test::WriteHostile(kind, In("v.mp4"), outside);
        EXPECT_EQ(Convert(c), std::to_string(TC_SOURCE_UNREADABLE));
        EXPECT_EQ(Get(c, "/QueryConvert?OnlyID=Rec1"), "-1");
        EXPECT_EQ(Dispose(c), "-2");
        // Any answer will do here: the point is that the controller still responds after the
        // refusal.
        EXPECT_NE(Get(c, "/QueryConvert?OnlyID=Long"), "<no answer>");
        EXPECT_FALSE(fs::exists(In("Index.xml")));
        // The job "Long" has the same target, so this also depends on it still being at work; a
        // much shorter clip would break the check.
        EXPECT_FALSE(fs::exists(In("out.mp4")));
    }
    // A picture too large to decode is refused in the helper, costing receptrad nothing.
    const long rssBefore = RssKiB();
    sourceName = "huge.mp4";
    framelift::test::MakeLargePicture(In("huge.mp4"), 8200, 4322);
    EXPECT_EQ(Convert(c), std::to_string(TC_SOURCE_UNREADABLE));
    EXPECT_EQ(Dispose(c), "-2");
    // The bound is 32 MiB. One 8200x4322 picture has 35,440,400 pixels, about 50 MiB at one and a
    // half bytes each, so a decoded frame held in this process would exceed it.
    EXPECT_LT(RssKiB() - rssBefore, 32 * 1024);
    EXPECT_TRUE(LogContains("8200x4322 is larger than"));
    EXPECT_FALSE(framelift::test::HoldsTraceOf(home / "Storage", outside));
    EXPECT_TRUE(LogContains("container hls is not accepted"));
    EXPECT_TRUE(LogContains("container concat is not accepted"));
    // The kept-alive picture helper and the running job's pipes, nothing per hostile file.
    EXPECT_LE(OpenDescriptors(), fdsBefore + 4);
    c.FormDestroy();
    EXPECT_TRUE(MediaHelpers().empty());
}

// A helper killed midway ends its own job as failed, leaves no partial output, and the
// other job and the still pictures go on.
TEST_F(ReceptraTransCode, AKilledHelperFailsOnlyItsJobAndLeavesNoPart) {
    transcode::test::MakeClip(In("lecture.mp4"), transcode::test::TClip{20});
    auto started = Started("veryslow");
    ASSERT_TRUE(started);
    server::TReceptraController& c = *started;
    ASSERT_EQ(Convert(c, "Victim"), "0");
    std::vector<pid_t> helpers;
    ASSERT_TRUE(WaitFor(
        [&] {
            c.tmrTransCodeTimer();
            helpers = MediaHelpers();
            // Exactly one helper makes helpers[0] certain to be the victim's. The partial file and
            // a progress other than "0" show that the kill lands in the middle of the encoding.
            return helpers.size() == 1 && fs::exists(In("out.mp4.part")) &&
                   c.TransCode()->Rows().at(0).progress != "0";
        },
        20000));
    ASSERT_EQ(::kill(helpers[0], SIGKILL), 0);
    std::string reply;
    ASSERT_TRUE(WaitFor([&] { return (reply = Get(c, "/QueryConvert?OnlyID=Victim")) == "-2"; }, 20000))
        << reply;
    EXPECT_FALSE(fs::exists(In("out.mp4.part")));
    EXPECT_TRUE(LogContains("signal 9"));
    // The next job gets a helper of its own.
    sourceName = "lecture.mp4";
    ASSERT_EQ(Convert(c, "Next"), "0");
    // The search looks only at position 0, so "0" or "37" passes and a negative answer such as
    // "-2" fails.
    EXPECT_EQ(Get(c, "/QueryConvert?OnlyID=Next").rfind('-', 0), std::string::npos);
    c.FormDestroy();
    // The second job may still be running at FormDestroy, so its partial file has to be gone as
    // well.
    EXPECT_FALSE(fs::exists(In("out.mp4.part")));
}
