// Receptra's controller with the real transcoder loaded from the build: a conversion over
// HTTP, a damaged source, the release of running jobs at program end, and a missing library.
#include "tests/support/uFreePort.h"
#include "tests/transcode/uTransCodeVideos.h"
#include "tests/transfer/recv/uRecvTestKit.h"

#include "common/uIniFile.h"
#include "server/app/uReceptraController.h"
#include "transcode/uTransCode.h"

#include <httplib.h>

using namespace kastrel;
using namespace kastrel::testkit;

namespace {

class ReceptraTransCode : public RecvFixture {
protected:
    void SetUp() override {
        RecvFixture::SetUp();
        home = dir / "home";
        fs::create_directories(home / "Storage" / "D" / "In");
        page.Get("/job", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content("<Items><Item FilePath=\"D:\\In\\" + sourceName +
                                "\" ToFilePath=\"D:\\In\\out.mp4\"/></Items>",
                            "text/xml");
        });
        pagePort = page.bind_to_any_port("127.0.0.1");
        pageThread = std::thread([this] { page.listen_after_bind(); });
        WaitFor([this] { return page.is_running(); });
    }
    void TearDown() override {
        page.stop();
        pageThread.join();
        RecvFixture::TearDown();
    }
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
    std::string Get(server::TReceptraController& c, const std::string& target) {
        httplib::Client cli("127.0.0.1", c.Config().HttpPort);
        auto res = cli.Get(target.c_str());
        return res ? res->body : "<no answer>";
    }
    std::string Convert(server::TReceptraController& c) {
        return Get(c, "/ConvetMp4?URLPath=" + std::to_string(pagePort) + "/job&OnlyID=Rec1");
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
    ASSERT_TRUE(WaitFor([&] { return (reply = Get(c, "/QueryConvert?OnlyID=Rec1")) == "100"; }, 20000))
        << reply;
    EXPECT_EQ(transcode::test::ProbeOutput(In("out.mp4")).videoCodec, "h264");
    EXPECT_EQ(Get(c, "/QueryConvert?OnlyID=Rec1"), "-1");

    sourceName = "damaged.mp4";
    ASSERT_EQ(Convert(c), "0");
    ASSERT_TRUE(WaitFor([&] { return (reply = Get(c, "/QueryConvert?OnlyID=Rec1")) == "-2"; }, 20000))
        << reply;
    EXPECT_EQ(Get(c, "/QueryConvert?OnlyID=Rec1"), "-1");
    c.tmrTransCodeTimer();
    auto rows = c.TransCode()->Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].progress, "100");
    EXPECT_EQ(rows[1].progress, "-2");
    EXPECT_EQ(rows[1].done, "1");
    EXPECT_TRUE(LogContains("no picture could be decoded from " + In("damaged.mp4").string()));
    EXPECT_TRUE(LogContains("TransCode job Rec1 failed"));
    c.FormDestroy();
    TIniFile ini((home / "Receptra.ini").string());
    EXPECT_EQ(ini.ReadString("TransCode", "Preset", "?"), "veryfast");
    EXPECT_EQ(ini.ReadInteger("TransCode", "CRF", -1), 23);
    EXPECT_EQ(ini.ReadInteger("TransCode", "AudioKbps", -1), 128);
    EXPECT_EQ(ini.ReadInteger("TransCode", "MaxJobs", -1), 0);
}

TEST_F(ReceptraTransCode, ProgramEndReleasesRunningJobs) {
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
    ASSERT_LT(std::stoi(c.TransCode()->Rows().at(0).progress), 100);
    c.FormDestroy();
    EXPECT_FALSE(fs::exists(In("out.mp4")));
    EXPECT_FALSE(fs::exists(In("out.mp4.part")));
}

TEST_F(ReceptraTransCode, WithoutTheLibraryReceptraRunsAndSaysNoTranscoder) {
    transcode::test::MakeClip(In("lecture.mp4"), transcode::test::TClip{1, false});
    auto started = Started("veryfast", (dir / "nowhere" / "libtranscode.so").string());
    ASSERT_TRUE(started);
    server::TReceptraController& c = *started;
    EXPECT_EQ(Convert(c), std::to_string(TC_NO_TRANSCODER));
    EXPECT_EQ(Get(c, "/QueryConvert?OnlyID=Rec1"), "-1");
    EXPECT_TRUE(LogContains("No transcoder ("));
    EXPECT_TRUE(LogContains("nowhere/libtranscode.so"));
}
