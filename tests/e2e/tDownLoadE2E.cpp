// Course downloads from Receptra's own publisher: the engine and the flow against receptrad,
// as the same cases run against nginx in tests/client/download.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "client/download/uDownLoadController.h"
#include "client/download/uDownLoadMgr.h"
#include "client/download/uDownLoadUrls.h"
#include "client/shell/uPostQueue.h"
#include "common/uTrustedHosts.h"
#include "tests/client/download/uDownLoadTestKit.h"
#include "tests/e2e/uReceptraProcess.h"
#include "tests/support/uQtWait.h"
#include "tests/tools/cms-sim/uCmsSimProcess.h"

namespace fs = std::filesystem;
using namespace kastrel::client;
using kastrel::NOTIFY_DOWNLOAD_DONE;
using namespace kastrel::testing;

namespace {

// The sizes built on this, 1048576, 1048577 and 3145738 bytes, sit on a whole MiB, one byte past
// it and ten bytes past it, where an error in a range's end would show.
constexpr long long MiB = 1048576;

// Starts one receptrad per test over a freshly written course. Members are destroyed in reverse
// order, so the process object goes before tmp, which holds the store it serves.
class DownLoadFromPublisher : public ::testing::Test {
protected:
    TDownTemp tmp;
    // The store root stands in for the drives: D:\Store\CW1 in the settings is D/Store/CW1 below
    // it.
    fs::path course = tmp / "store/D/Store/CW1";
    // Picked before the process starts, because both its settings and the URLs from Base need the
    // number.
    int publishPort = FreePort();
    std::unique_ptr<TReceptraProcess> receptra;
    // Names are written as the course record lists them, with a backslash in one and a space and
    // non-ASCII letters in another. CutFileContinuesFromItsPart takes its file by index 2, so the
    // order matters.
    std::vector<std::pair<std::string, std::string>> files = {
        {"exact.bin", Pattern(MiB, 1)},
        {"one-more.bin", Pattern(MiB + 1, 2)},
        {"three-and-ten.bin", Pattern(3 * MiB + 10, 3)},
        {"images\\b.png", Pattern(5000, 4)},
        {"讲义 一.txt", "非 ASCII"},
        {"Project.ms", "<Info><Title>t</Title></Info>"},
    };

    // The files and RecordInfo.xml are written before the server starts. If the port does not
    // answer within 10 seconds, the fatal assertion keeps the test body from running.
    void SetUp() override {
        std::string record = "<Info>";
        for (const auto& [entry, bytes] : files) {
            std::string rel = entry;
            // On Linux a backslash is an ordinary character in a file name, so without this the
            // picture would become one file called images\b.png instead of b.png in a folder.
            for (char& c : rel)
                if (c == '\\') c = '/';
            WriteBytes(course / rel, bytes);
            record += "<Item Path=\"" + entry + "\"/>";
        }
        WriteBytes(course / "RecordInfo.xml", record + "</Info>");
        receptra = std::make_unique<TReceptraProcess>(
            (tmp / "receptra").string(), (tmp / "store").string(), 0, 0,
            "[Publish]\nPort=" + std::to_string(publishPort) + "\nFolders=Courseware=D:\\Store\n");
        ASSERT_TRUE(WaitForListener("127.0.0.1", publishPort, 10000));
    }
    // The result ends in a slash, ready for an entry name. The host can vary so that one publisher
    // is addressed as several loopback hosts.
    std::string Base(const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(publishPort) + "/Courseware/CW1/";
    }
    std::vector<std::string> Entries() const {
        std::vector<std::string> e;
        for (const auto& f : files) e.push_back(f.first);
        return e;
    }
    void ExpectSame(const fs::path& local) const {
        for (const auto& [entry, bytes] : files) {
            std::string rel = entry;
            for (char& c : rel)
                if (c == '\\') c = '/';
            EXPECT_EQ(ReadBytes(local / rel), bytes) << entry;
        }
    }
};

} // namespace

TEST_F(DownLoadFromPublisher, EngineFetchesEveryFileInRangesOnOneConnection) {
    TEngineProbe probe;
    // Sizes are learned first because Run takes the total; the call also fills the engine's
    // FKnownSizes. The six files add up to 5247929 bytes.
    long long total = LearnRemoteSizes(Base(), Entries(), probe.engine->FKnownSizes);
    long long expected = 0;
    for (const auto& f : files) expected += static_cast<long long>(f.second.size());
    EXPECT_EQ(total, expected);
    ASSERT_EQ(probe.Run(tmp / "local", Base(), Entries(), total), NOTIFY_DOWNLOAD_DONE);
    ExpectSame(tmp / "local");
    // All six files, however many ranges they take, must share one connection; reconnecting for a
    // file or a range would raise the count.
    EXPECT_EQ(probe.engine->ConnectCount(), 1);
    EXPECT_EQ(probe.engine->Percent(), 100);
}

TEST_F(DownLoadFromPublisher, CutFileContinuesFromItsPart) {
    const std::string& bytes = files[2].second;
    // The part's name carries the full size of the remote file, here
    // three-and-ten.bin.3145738.part, and its content is the true first 1000 bytes.
    WriteBytes(tmp / ("local/" + std::string(PARTIAL_FOLDER) + "/three-and-ten.bin." +
                      std::to_string(bytes.size()) + ".part"),
               bytes.substr(0, 1000));
    TEngineProbe probe;
    ASSERT_EQ(probe.Run(tmp / "local", Base(), {"three-and-ten.bin"}, static_cast<long long>(bytes.size())),
              NOTIFY_DOWNLOAD_DONE);
    EXPECT_EQ(ReadBytes(tmp / "local/three-and-ten.bin"), bytes);
    // The 1000 bytes already on disk count as received: the figure must be 3145738, not 3144738.
    EXPECT_EQ(probe.engine->Received(), static_cast<long long>(bytes.size()));
}

TEST_F(DownLoadFromPublisher, EditorCommandEndsWithTheCourseOpened) {
    TCmsSimProcess cms((tmp / "cms").string()); // the CMS and the editor service
    TPostQueue posts;
    TDownLoadDeps d;
    // The callbacks capture posts and downPath by reference, so both are declared before ctl and
    // outlive it.
    d.post = [&](std::function<void()> f) { posts.Post(std::move(f)); };
    std::string downPath = (tmp / "down").string();
    d.downLoadPath = [&] { return downPath; };
    d.selectIntervalMs = 20;
    TDownLoadFlowSettings s;
    s.ProgramDir = tmp.Path().string() + "/";
    s.EditorPort = cms.Port();
    TStateTexts texts = StateTextsFrom(LanguageTable());
    TDownLoadController ctl(d, texts, s, "");
    ctl.Start();
    // the course host is another address than the CMS's, as for a storage server
    ctl.Flow().AddDownLoadItem(Base("127.0.0.2").substr(0, Base("127.0.0.2").size() - 1), "127.0.0.1",
                               std::to_string(cms.Port()), "77", "9", "127.0.0.2");
    // Failure ends the wait as well, so a broken download is reported at once with its message
    // instead of after 20 seconds. The item was added without the final slash that Base puts on
    // the URL.
    ASSERT_TRUE(WaitForEvents(
        [&] {
            return ctl.Rows()[0].State == texts.DownSucceeded + " 100%" ||
                   ctl.Rows()[0].State == texts.DownFailed;
        },
        20000));
    EXPECT_EQ(ctl.Rows()[0].State, texts.DownSucceeded + " 100%") << ctl.Rows()[0].Message;
    fs::path folder = ctl.Rows()[0].CourseFolder;
    for (const auto& [entry, bytes] : files) {
        if (entry == "Project.ms") continue; // rewritten by the hand-off
        std::string rel = entry == "images\\b.png" ? "images/b.png" : entry;
        EXPECT_EQ(ReadBytes(folder / rel), bytes) << entry;
    }
    // The finished download must send exactly one OpenFile, carrying the item's ID 77 and the
    // local folder shown in its row.
    auto open = cms.RequestsFor("OpenFile");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].query, "ID=77&FilePath=" + ctl.Rows()[0].CourseFolder + "&IP=127.0.0.1&DeleteCourse=0");
}

// The two-host school with TrustedHosts empty: the storage host the CMS named in an upload's
// answer (remembered) serves the download; a course on any other host is refused uncontacted.
TEST_F(DownLoadFromPublisher, TwoHostSchoolDownloadsFromTheStorageHostItsCmsNamed) {
    TCmsSimProcess cms((tmp / "cms").string()); // the CMS (WebIP 127.0.0.1) and the editor service
    auto memory = std::make_shared<kastrel::TStorageHostMemory>((tmp / "TrustedStorageHosts").string());
    kastrel::TTrustedHosts trusted([] { return std::string(); }, [] { return std::string("127.0.0.1"); }, {},
                                   memory);
    // This has to come before the downloads: until the host is admitted, StorageRefusal gives a
    // reason for it and its item would fail too.
    ASSERT_EQ(trusted.AdmitStorageHost("127.0.0.2", "127.0.0.1"), ""); // as the upload's GetPath answer did
    TPostQueue posts;
    TDownLoadDeps d;
    d.post = [&](std::function<void()> f) { posts.Post(std::move(f)); };
    std::string downPath = (tmp / "down").string();
    d.downLoadPath = [&] { return downPath; };
    d.selectIntervalMs = 20;
    TDownLoadFlowSettings s;
    s.ProgramDir = tmp.Path().string() + "/";
    s.EditorPort = cms.Port();
    s.HostRefusal = [&](const std::string& host, bool) { return trusted.Refusal(host); };
    s.CourseHostRefusal = [&](const std::string& host) { return trusted.StorageRefusal(host); };
    TStateTexts texts = StateTextsFrom(LanguageTable());
    TDownLoadController ctl(d, texts, s, "");
    ctl.Start();
    for (const char* host : {"127.0.0.2", "127.0.0.4"})
        ctl.Flow().AddDownLoadItem(Base(host).substr(0, Base(host).size() - 1), "127.0.0.1",
                                   std::to_string(cms.Port()), "77", "9", host);
    auto ended = [&](int i) {
        return ctl.Rows()[i].State == texts.DownSucceeded + " 100%" ||
               ctl.Rows()[i].State == texts.DownFailed;
    };
    // Both rows must have ended before either is checked, whichever finishes first.
    ASSERT_TRUE(WaitForEvents([&] { return ended(0) && ended(1); }, 20000));
    EXPECT_EQ(ctl.Rows()[0].State, texts.DownSucceeded + " 100%") << ctl.Rows()[0].Message;
    EXPECT_EQ(ctl.Rows()[1].State, texts.DownFailed);
    // rfind from position 0 returns 0 only if the message starts with this text; what follows it
    // is left open.
    EXPECT_EQ(ctl.Rows()[1].Message.rfind("Host not trusted: course host 127.0.0.4 not trusted", 0), 0u)
        << ctl.Rows()[1].Message;
}
