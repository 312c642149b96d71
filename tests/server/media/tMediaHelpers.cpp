// receptrad's side of the media helpers, with the real kastrel-media and transcoder from
// the build: the job pool, the deadline, a check that hangs, and Framelift's kept-alive
// helpers surviving a crash and a hang.
#include "tests/transcode/uTransCodeVideos.h"
#include "tests/transfer/recv/uRecvTestKit.h"

#include "server/media/uFrameliftHelpers.h"
#include "server/media/uMediaTransCoder.h"
#include "server/transcode/uTransCodeLibrary.h"
#include "transcode/uTransCode.h"

#include <csignal>
#include <sys/stat.h>
#include <thread>

using namespace kastrel;
using namespace kastrel::testkit;
namespace media = kastrel::server::media;

namespace {

class MediaHelpers : public RecvFixture {
protected:
    media::TMediaTransCodeSettings Settings() {
        media::TMediaTransCodeSettings s;
        s.helper = media::FindMediaHelper();
        s.library = server::TTransCodeLibrary::Candidates("").front();
        s.preset = "veryslow"; // slow enough to be seen running
        return s;
    }
    static const fs::path& Twenty() {
        static framelift::test::TTempDir folder;
        static fs::path clip = [] {
            fs::path p = folder.Path() / "twenty.mp4";
            transcode::test::MakeClip(p, transcode::test::TClip{20});
            return p;
        }();
        return clip;
    }
};

} // namespace

TEST_F(MediaHelpers, ThePoolRunsMaxJobsAndStartsTheNextWhenOneEnds) {
    auto s = Settings();
    ASSERT_FALSE(s.helper.empty());
    s.maxJobs = 1;
    media::TMediaTransCoder coder(s);
    const intptr_t a = coder.CreateTransCodecObject(), b = coder.CreateTransCodecObject();
    // Started from a thread that ends at once, as a request thread may: the job lives on.
    int rc = -1;
    std::thread([&] {
        rc = coder.StartConvert(a, Twenty().c_str(), 0, 0, (dir / "a.mp4").c_str(), 0);
    }).join();
    ASSERT_EQ(rc, TC_OK);
    ASSERT_EQ(coder.StartConvert(b, Twenty().c_str(), 0, 0, (dir / "b.mp4").c_str(), 0), TC_OK);
    ASSERT_TRUE(WaitFor([&] { return coder.GetProgressValues(a) > 0; }, 30000));
    EXPECT_EQ(coder.Running(), 1);
    EXPECT_EQ(coder.GetProgressValues(b), 0); // queued: checked, not running
    EXPECT_FALSE(fs::exists(dir / "b.mp4.part"));
    coder.DestoryTransCodecObject(a);
    EXPECT_FALSE(fs::exists(dir / "a.mp4.part"));
    EXPECT_TRUE(WaitFor([&] { return coder.GetProgressValues(b) > 0; }, 30000));
    coder.DestoryTransCodecObject(b);
}

TEST_F(MediaHelpers, AJobPastItsDeadlineIsKilledAndFailsAlone) {
    auto s = Settings();
    s.deadlineFloor = std::chrono::milliseconds(300);
    s.deadlineFactor = 0;
    media::TMediaTransCoder coder(s);
    const intptr_t h = coder.CreateTransCodecObject();
    ASSERT_EQ(coder.StartConvert(h, Twenty().c_str(), 0, 0, (dir / "out.mp4").c_str(), 0), TC_OK);
    ASSERT_TRUE(WaitFor([&] { return coder.GetProgressValues(h) == TC_PROGRESS_FAILED; }, 20000));
    EXPECT_TRUE(LogContains("killed past its deadline of 0 s"));
    EXPECT_TRUE(LogContains("signal 9"));
    EXPECT_FALSE(fs::exists(dir / "out.mp4.part"));
    EXPECT_EQ(coder.HelperPid(h), -1);
    coder.DestoryTransCodecObject(h);
}

// An output past the helper's file-size limit fails as a write, with its reason logged.
TEST_F(MediaHelpers, AnOutputPastTheSizeLimitFailsItsJob) {
    auto s = Settings();
    s.preset = "ultrafast";
    s.sizeFactor = 0;
    s.sizeMargin = 64 * 1024;
    media::TMediaTransCoder coder(s);
    const intptr_t h = coder.CreateTransCodecObject();
    ASSERT_EQ(coder.StartConvert(h, Twenty().c_str(), 0, 0, (dir / "out.mp4").c_str(), 0), TC_OK);
    ASSERT_TRUE(WaitFor([&] { return coder.GetProgressValues(h) == TC_PROGRESS_FAILED; }, 30000));
    EXPECT_TRUE(LogContains("File too large"));
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
    EXPECT_FALSE(fs::exists(dir / "out.mp4.part"));
    coder.DestoryTransCodecObject(h);
}

// A source that blocks its open (a pipe with no writer) is refused once its check runs out
// of time; the check is bounded even where the container whitelist cannot help.
TEST_F(MediaHelpers, ACheckThatHangsIsRefusedWithinItsBound) {
    const fs::path fifo = dir / "stuck.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto s = Settings();
    s.checkTimeout = std::chrono::milliseconds(500);
    media::TMediaTransCoder coder(s);
    const intptr_t h = coder.CreateTransCodecObject();
    EXPECT_EQ(coder.StartConvert(h, fifo.c_str(), 0, 0, (dir / "out.mp4").c_str(), 0), TC_SOURCE_UNREADABLE);
    EXPECT_TRUE(LogContains("did not answer its check within 500 ms"));
    coder.DestoryTransCodecObject(h);

    media::TFrameliftHelpers grab(media::FindMediaHelper(), 2, std::chrono::milliseconds(500));
    int64_t d = -7;
    int32_t w = -1, hgt = -1;
    EXPECT_EQ(grab.Grab(fifo.c_str(), &d, &w, &hgt), 1);
    EXPECT_EQ(d, -7);
    EXPECT_TRUE(LogContains("did not answer within 0 s and was killed"));
    EXPECT_TRUE(grab.IdlePids().empty()); // the hung helper is not kept
}

TEST_F(MediaHelpers, StillPictureHelperStaysAliveAndOutlivesACrash) {
    media::TFrameliftHelpers grab(media::FindMediaHelper());
    const fs::path video = framelift::test::Place(framelift::test::EVideo::Five, dir / "v", "lecture.mp4");
    const auto probe = framelift::test::Probe(video);
    int64_t d = 0;
    int32_t w = 0, h = 0;
    ASSERT_EQ(grab.Grab(video.c_str(), &d, &w, &h), 0);
    EXPECT_EQ(d, probe.durationMs);
    EXPECT_EQ(w, probe.width);
    const auto first = grab.IdlePids();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(grab.Grab(video.c_str(), &d, &w, &h), 0);
    EXPECT_EQ(grab.IdlePids(), first); // the same process answered again

    ::kill(first[0], SIGKILL); // dies while idle: the next call must not pay for it
    fs::remove(dir / "v" / "000.jpg");
    EXPECT_EQ(grab.Grab(video.c_str(), &d, &w, &h), 0);
    EXPECT_TRUE(fs::exists(dir / "v" / "000.jpg"));
    ASSERT_EQ(grab.IdlePids().size(), 1u);
    EXPECT_NE(grab.IdlePids(), first);

    // A refusal comes back with its reason, in the log.
    const fs::path text = dir / "v" / "notes.mp4";
    std::ofstream(text) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n/etc/hostname\n#EXT-X-ENDLIST\n";
    EXPECT_EQ(grab.Grab(text.c_str(), &d, &w, &h), 1);
    EXPECT_TRUE(LogContains("notes.mp4: container hls is not accepted"));
}
