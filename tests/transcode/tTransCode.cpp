// The transcoding library through its exported functions, on ffmpeg-made videos, with
// ffprobe as the judge of what it wrote.
#include "tests/framelift/uHostileMedia.h"
#include "tests/transcode/uTransCodeVideos.h"
#include "transcode/uTransCode.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace transcode::test;

namespace {

// Polls every 5 ms and asks once more after the bound, so a condition that came true during the
// last sleep still counts. The condition runs many times, so one with side effects must allow for
// that.
bool WaitFor(const std::function<bool()>& cond, int boundMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Guards gLog, which the library's callback fills while the test's own thread reads or clears it.
std::mutex gLogLock;
std::vector<std::string> gLog;
void CollectLog(const char* line) {
    std::lock_guard lk(gLogLock);
    // Copies the text, so nothing here depends on the line after the callback returns.
    gLog.emplace_back(line);
}

// Options for one test; each test sets its own, since they are process-wide.
void Options(const char* preset = "veryfast", int maxJobs = 0, int maxWidth = 0,
             int64_t maxSourcePixels = 0) {
    // Zeroed first, so a field not set below is 0 and not a random value.
    TTransCodeOptions o{};
    o.maxSourcePixels = maxSourcePixels;
    o.size = sizeof o;
    o.preset = preset;
    o.crf = 23;
    o.audioKbps = 128;
    o.maxWidth = maxWidth;
    o.maxJobs = maxJobs;
    o.log = &CollectLog;
    // A failed ASSERT in a helper leaves only the helper: the test is marked as failed but its
    // body goes on.
    ASSERT_EQ(SetTransCodeOptions(&o), TC_OK);
}

// A converter that is destroyed with the test, whatever happens.
struct TConverter {
    intptr_t h = CreateTransCodecObject();
    // Runs on an early return from a failed ASSERT as well, so no job goes on into the next test.
    ~TConverter() { DestoryTransCodecObject(h); }
    int Start(const fs::path& from, const fs::path& to) {
        return StartConvert(h, from.c_str(), 0, 0, to.c_str(), 0);
    }
    int Progress() const { return GetProgressValues(h); }
};

// Gives each test default options, an empty log and its own folder. The folder is a member and so
// outlives the converters in the test body, which are destroyed before it is.
class TransCode : public ::testing::Test {
protected:
    void SetUp() override {
        // Undoes what the test before may have set, such as a width limit or a single job slot.
        Options();
        std::lock_guard lk(gLogLock);
        gLog.clear();
    }
    // Made once per process: a 20 s clip with sound.
    static const fs::path& Twenty() {
        static TTempDir folder;
        // The initialiser runs on the first call only, which saves encoding the clip for each
        // test. If MakeClip throws, the next call tries again.
        static fs::path clip = [] {
            fs::path p = folder.Path() / "twenty.mp4";
            MakeClip(p, TClip{20});
            return p;
        }();
        return clip;
    }
    TTempDir tmp;
};

TEST_F(TransCode, ConvertsToAnMp4OfTheSameLengthWithItsIndexFirst) {
    const fs::path out = tmp.Path() / "out.mp4";
    TConverter c;
    ASSERT_EQ(c.Start(Twenty(), out), TC_OK);
    // 100 only once the output is complete under its own name; never a step back before.
    int last = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            // Read once per round, so that all the checks below judge the same value even while
            // the job moves on.
            int p = c.Progress();
            EXPECT_GE(p, last);
            last = p;
            // The file is looked for at the moment 100 is first seen, which proves that the output
            // has its final name by then.
            if (p == 100) {
                EXPECT_TRUE(fs::exists(out));
            }
            // A negative value is a failure; ending the wait on it lets the assertion below report
            // it at once instead of after 30 s.
            return p == 100 || p < 0;
        },
        30000));
    ASSERT_EQ(last, 100);
    // The output grows under the ".part" name, and that name must be gone after success.
    EXPECT_FALSE(fs::exists(out.string() + ".part"));
    TOutputProbe probe = ProbeOutput(out);
    EXPECT_NEAR(probe.durationMs, 20000, 100);
    EXPECT_EQ(probe.videoCodec, "h264");
    EXPECT_EQ(probe.audioCodec, "aac");
    EXPECT_EQ(probe.width, 320);
    EXPECT_EQ(probe.height, 180);
    EXPECT_TRUE(probe.indexFirst);
    // A stop after the end keeps the output, as the server stops every finished job.
    EXPECT_EQ(StopConvert(c.h), TC_OK);
    EXPECT_TRUE(fs::exists(out));
}

TEST_F(TransCode, OtherPictureFormatsAreScaledIntoTheSizeLimit) {
    // Limits the width to 160. The 320x180 source is halved, and its height follows in proportion:
    // 180 * 160 / 320 = 90.
    Options("veryfast", 0, 160);
    const fs::path src = tmp.Path() / "444.mp4";
    MakeClip(src, TClip{2, false, 320, 180, "yuv444p"});
    const fs::path out = tmp.Path() / "small.mp4";
    TConverter c;
    ASSERT_EQ(c.Start(src, out), TC_OK);
    ASSERT_TRUE(WaitFor([&] { return c.Progress() == 100; }, 20000));
    TOutputProbe probe = ProbeOutput(out);
    EXPECT_EQ(probe.width, 160);
    EXPECT_EQ(probe.height, 90);
    EXPECT_EQ(probe.pixFmt, "yuv420p");
    // The clip is made without sound, so the probe finds no audio stream and leaves the name
    // empty.
    EXPECT_EQ(probe.audioCodec, "");
}

TEST_F(TransCode, RefusalsReturnTheirCodeAtOnce) {
    const fs::path text = tmp.Path() / "notes.mp4";
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // converter opens it.
    std::ofstream(text) << "not a video";
    const fs::path audioOnly = tmp.Path() / "sound.m4a";
    ASSERT_EQ(framelift::test::RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                           "sine=d=1", "-c:a", "aac", audioOnly.string()})
                  .exitCode,
              0);
    const fs::path out = tmp.Path() / "out.mp4";
    struct {
        fs::path source, target;
        int code;
    } cases[] = {
        {tmp.Path() / "missing.mp4", out, TC_SOURCE_UNREADABLE},
        {text, out, TC_SOURCE_UNREADABLE},
        {audioOnly, out, TC_NO_VIDEO_STREAM},
        {Twenty(), tmp.Path() / "no-such-folder" / "out.mp4", TC_TARGET_NOT_WRITABLE},
        {Twenty(), tmp.Path() / "", TC_TARGET_NOT_WRITABLE},
        {Twenty(), Twenty(), TC_TARGET_IS_SOURCE},
    };
    for (const auto& k : cases) {
        // A new converter for each case, so that no refusal can depend on the one before.
        TConverter c;
        EXPECT_EQ(c.Start(k.source, k.target), k.code) << k.source << " -> " << k.target;
        // A refused start leaves the progress at 0; it does not count as a failed job, which would
        // read as negative.
        EXPECT_EQ(c.Progress(), 0);
    }
    EXPECT_FALSE(fs::exists(out));

    TConverter c;
    EXPECT_EQ(StartConvert(c.h, nullptr, 0, 0, out.c_str(), 0), TC_BAD_ARGUMENT);
    EXPECT_EQ(StartConvert(c.h + 1, Twenty().c_str(), 0, 0, out.c_str(), 0), TC_BAD_HANDLE);
    EXPECT_EQ(GetProgressValues(0), -1);
    EXPECT_EQ(StopConvert(0), TC_BAD_HANDLE);
    DestoryTransCodecObject(0); // ignored
    // The null source refused above did not use up this converter: it can still start, and only a
    // second start after that is refused.
    ASSERT_EQ(c.Start(Twenty(), out), TC_OK);
    EXPECT_EQ(c.Start(Twenty(), out), TC_ALREADY_STARTED);
}

TEST_F(TransCode, StopAndDestroyMidwayLeaveNoOutput) {
    Options("veryslow"); // slow enough to be caught midway
    // Both ways of ending a job run through the same checks: destroying the handle directly, or
    // stopping it first and destroying it afterwards.
    for (bool destroy : {false, true}) {
        const fs::path out = tmp.Path() / (destroy ? "destroyed.mp4" : "stopped.mp4");
        intptr_t h = CreateTransCodecObject();
        ASSERT_EQ(StartConvert(h, Twenty().c_str(), 0, 0, out.c_str(), 0), TC_OK);
        // Above 0 means the job is really under way; stopping one that had not begun would prove
        // nothing about the clean-up.
        ASSERT_TRUE(WaitFor([&] { return GetProgressValues(h) > 0; }, 20000));
        ASSERT_LT(GetProgressValues(h), 100);
        if (destroy) {
            DestoryTransCodecObject(h);
        } else {
            EXPECT_EQ(StopConvert(h), TC_OK);
            // The progress must not jump to 100 on a stop, since 100 promises a complete output
            // file.
            EXPECT_LT(GetProgressValues(h), 100);
            DestoryTransCodecObject(h);
        }
        EXPECT_FALSE(fs::exists(out)) << destroy;
        EXPECT_FALSE(fs::exists(out.string() + ".part")) << destroy;
    }
    std::lock_guard lk(gLogLock);
    // front() is evaluated only when the expectation fails, so only when the log holds a line.
    EXPECT_TRUE(gLog.empty()) << "a stop is not a failure: " << gLog.front();
}

TEST_F(TransCode, WithOneSlotASecondJobWaitsAtZero) {
    // maxJobs is 1, so the second start is accepted but its job has to wait for the slot.
    Options("veryslow", 1);
    TConverter first, second;
    ASSERT_EQ(first.Start(Twenty(), tmp.Path() / "a.mp4"), TC_OK);
    ASSERT_EQ(second.Start(Twenty(), tmp.Path() / "b.mp4"), TC_OK);
    // Far enough for a second job that ran beside it to have written something too.
    ASSERT_TRUE(WaitFor([&] { return first.Progress() >= 20; }, 20000));
    // The order of these two reads matters: if the first job is still below 100 after the second
    // was read as 0, it was running at the time of that reading.
    EXPECT_EQ(second.Progress(), 0);
    EXPECT_LT(first.Progress(), 100); // so the second was waiting while the first ran
    // The slot passes on when the first ends.
    StopConvert(first.h);
    EXPECT_TRUE(WaitFor([&] { return second.Progress() > 0; }, 20000));
}

TEST_F(TransCode, UndecodableSourceFailsWithALogLine) {
    const fs::path src = tmp.Path() / "damaged.mp4";
    MakeClip(src, TClip{3});
    ZeroMediaData(src);
    const fs::path out = tmp.Path() / "out.mp4";
    TConverter c;
    // The start succeeds even though no picture can be decoded; the failure comes later, through
    // the progress value and the log.
    ASSERT_EQ(c.Start(src, out), TC_OK);
    ASSERT_TRUE(WaitFor([&] { return c.Progress() == TC_PROGRESS_FAILED; }, 20000)) << c.Progress();
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out.string() + ".part"));
    std::lock_guard lk(gLogLock);
    // Exactly one line for one failure, and it has to name the source file so that an operator can
    // find it.
    ASSERT_EQ(gLog.size(), 1u);
    EXPECT_NE(gLog[0].find(src.string()), std::string::npos) << gLog[0];
    EXPECT_NE(gLog[0].find("no picture"), std::string::npos) << gLog[0];
}

// Searches every line since SetUp cleared the log. It takes gLogLock itself, so a caller must not
// already hold it.
bool Logged(const std::string& text) {
    std::lock_guard lk(gLogLock);
    for (const auto& l : gLog)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST_F(TransCode, PlaylistsConcatListsAndHugePicturesAreRefusedAtTheStart) {
    using framelift::test::EHostile;
    const fs::path outside = framelift::test::MakeOutsideSegment(tmp.Path() / "outside");
    const fs::path folder = tmp.Path() / "course";
    fs::create_directories(folder);
    const fs::path out = folder / "out.mp4";
    const struct {
        EHostile kind;
        const char* reason;
    } cases[] = {{EHostile::HlsOutside, "container hls"},
                 {EHostile::HlsLive, "container hls"},
                 {EHostile::ConcatRepeat, "container concat"},
                 {EHostile::ConcatSelf, "container concat"}};
    for (const auto& k : cases) {
        // The name ends in .mp4 whatever the content, so the refusal has to come from what is
        // inside the file.
        const fs::path src = folder / "v.mp4";
        framelift::test::WriteHostile(k.kind, src, outside);
        TConverter c;
        EXPECT_EQ(c.Start(src, out), TC_SOURCE_UNREADABLE) << k.reason;
        EXPECT_TRUE(Logged(k.reason)) << k.reason;
    }
    const fs::path huge = folder / "huge.mp4";
    // 8200 * 4322 is 35,440,400 pixels, above the bound that applies when maxSourcePixels is left
    // at 0.
    framelift::test::MakeLargePicture(huge, 8200, 4322);
    TConverter c;
    EXPECT_EQ(c.Start(huge, out), TC_SOURCE_UNREADABLE);
    EXPECT_TRUE(Logged("8200x4322 is larger than"));
    EXPECT_FALSE(framelift::test::HoldsTraceOf(folder, outside));

    // The bound is the operator's: a smaller one refuses an ordinary clip.
    Options("veryfast", 0, 0, 320 * 180 - 1);
    TConverter small;
    EXPECT_EQ(small.Start(Twenty(), out), TC_SOURCE_UNREADABLE);
    EXPECT_TRUE(Logged("320x180 is larger than 57599 pixels"));
}

// Checks only that the start accepts each container; the converter's destructor then ends the job
// without waiting for its result.
TEST_F(TransCode, EveryRecordingContainerIsAccepted) {
    const struct {
        const char* format;
        const char* codec;
    } cases[] = {{"mov", "libx264"},    {"3gp", "libx264"}, {"matroska", "libx264"}, {"avi", "mpeg4"},
                 {"mpegts", "libx264"}, {"flv", "libx264"}, {"asf", "mpeg4"}};
    for (const auto& k : cases) {
        // The container is forced with -f while the name stays .mp4, so acceptance cannot rest on
        // the extension.
        const fs::path src = tmp.Path() / (std::string(k.format) + ".mp4");
        ASSERT_EQ(framelift::test::RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                               "testsrc2=size=176x144:rate=10", "-t", "1", "-c:v", k.codec,
                                               "-pix_fmt", "yuv420p", "-f", k.format, src.string()})
                      .exitCode,
                  0)
            << k.format;
        TConverter c;
        EXPECT_EQ(c.Start(src, tmp.Path() / (std::string(k.format) + "-out.mp4")), TC_OK) << k.format;
    }
}

// A Matroska file whose header states 1 s for 6 s of pictures: the conversion stops near the
// stated length instead of following the packets.
TEST_F(TransCode, SourceRunningPastItsStatedDurationIsStopped) {
    const fs::path src = tmp.Path() / "long.mkv";
    ASSERT_EQ(framelift::test::RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                           "testsrc2=size=176x144:rate=10", "-t", "6", "-c:v", "libx264",
                                           "-preset", "ultrafast", src.string()})
                  .exitCode,
              0);
    std::vector<uint8_t> bytes = framelift::test::ReadBytes(src);
    const uint8_t durationId[] = {0x44, 0x89, 0x88}; // Duration, an 8-byte float in ms
    // Finds the first place where the element's id and its size byte stand together; the value
    // follows three bytes further on.
    auto at = std::search(bytes.begin(), bytes.end(), std::begin(durationId), std::end(durationId));
    ASSERT_NE(at, bytes.end());
    const uint64_t oneSecond = std::bit_cast<uint64_t>(1000.0);
    // Writes the float with its highest byte first, as Matroska stores it: 1000.0 has the bits
    // 0x408F400000000000, so the bytes begin 40 8F 40. The file keeps its length, and nothing
    // after the value moves.
    for (int i = 0; i < 8; ++i) at[3 + i] = static_cast<uint8_t>(oneSecond >> (56 - 8 * i));
    std::ofstream(src, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    const fs::path out = tmp.Path() / "out.mp4";
    TConverter c;
    ASSERT_EQ(c.Start(src, out), TC_OK);
    // Waits for either ending, so a conversion that wrongly succeeds fails the next check at once
    // and not after the bound.
    ASSERT_TRUE(WaitFor([&] { return c.Progress() < 0 || c.Progress() == 100; }, 20000));
    EXPECT_EQ(c.Progress(), TC_PROGRESS_FAILED);
    EXPECT_TRUE(Logged("runs past its stated duration of 1000 ms"));
    EXPECT_FALSE(fs::exists(out));
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Declared before the tests run and destroyed after they end, so the folder named in the
    // environment exists throughout.
    TTempDir machineDir;
    ::setenv("KASTREL_MACHINE_DIR", machineDir.Path().c_str(), 1);
    return RUN_ALL_TESTS();
}
