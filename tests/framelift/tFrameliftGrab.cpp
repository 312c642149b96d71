// The command-line tool prints what the library reported and exits by its result.
#include "tests/framelift/uTestVideos.h"

#include <gtest/gtest.h>

namespace framelift::test {
namespace {

TEST(FrameliftGrab, PrintsResultDurationAndSize) {
    TTempDir dir;
    const fs::path video = Place(EVideo::Sixty, dir.Path(), "lecture.mp4");
    const auto run = RunProgram({FRAMELIFT_GRAB, video.string()});
    EXPECT_EQ(run.exitCode, 0);
    // The expected line is built from ffprobe's figures, so the tool is not measured against its
    // own library.
    const TProbe probe = Probe(video);
    EXPECT_EQ(run.out, "result=0 duration_ms=" + std::to_string(probe.durationMs) + " width=" +
                           std::to_string(probe.width) + " height=" + std::to_string(probe.height) + "\n");
    EXPECT_TRUE(fs::exists(dir.Path() / "000.jpg"));
}

TEST(FrameliftGrab, FailureAndUsageExitCodes) {
    TTempDir dir;
    const fs::path video = Place(EVideo::AudioOnly, dir.Path(), "lecture.mp4");
    const auto failed = RunProgram({FRAMELIFT_GRAB, video.string()});
    EXPECT_EQ(failed.exitCode, 1);
    // The result line is printed on failure too, with zeros for the values that could not be
    // reported.
    EXPECT_EQ(failed.out, "result=1 duration_ms=0 width=0 height=0\n");
    EXPECT_EQ(RunProgram({FRAMELIFT_GRAB}).exitCode, 2);
    // A repeat count of 0 is a usage error: the exit code is 2, not the 1 that the same video gave
    // above.
    EXPECT_EQ(RunProgram({FRAMELIFT_GRAB, "--repeat", "0", video.string()}).exitCode, 2);
}

} // namespace
} // namespace framelift::test
