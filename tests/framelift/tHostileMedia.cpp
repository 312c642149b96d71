// Files that are not what a video upload may be: refused at the open, before any other file
// is read, with the container's name as the reason; every container a recording comes in
// still opens.
#include "framelift/uFramelift.h"
#include "framelift/uStillExport.h"
#include "tests/framelift/uHostileMedia.h"
#include "tests/framelift/uTestVideos.h"

#include <gtest/gtest.h>

namespace framelift::test {
namespace {

TEST(HostileMedia, PlaylistsAndConcatListsAreRefusedWithTheirName) {
    TTempDir dir;
    const fs::path outside = MakeOutsideSegment(dir.Path() / "outside");
    const fs::path folder = dir.Path() / "course";
    fs::create_directories(folder);
    const struct {
        EHostile kind;
        const char* container;
    } cases[] = {{EHostile::HlsOutside, "hls"},
                 {EHostile::HlsLive, "hls"},
                 {EHostile::ConcatRepeat, "concat"},
                 {EHostile::ConcatSelf, "concat"}};
    for (const auto& c : cases) {
        const fs::path video = folder / "v.mp4";
        WriteHostile(c.kind, video, outside);
        int64_t duration = -7;
        int32_t width = -1, height = -1;
        std::string why;
        EXPECT_EQ(ExportStill(video.c_str(), &duration, &width, &height, why), 1) << c.container;
        EXPECT_NE(why.find("container " + std::string(c.container)), std::string::npos) << why;
        EXPECT_EQ(GetVideoSaveJpg(video.c_str(), &duration, &width, &height), 1) << c.container;
        EXPECT_EQ(duration, -7);
        EXPECT_EQ(width, 0);
        EXPECT_EQ(Listing(folder), std::vector<std::string>{"v.mp4"}) << c.container;
    }
}

TEST(HostileMedia, PictureAboveTheSizeBoundIsRefusedBeforeDecoding) {
    TTempDir dir;
    const fs::path video = dir.Path() / "huge.mp4";
    MakeLargePicture(video, 8200, 4322); // just above 8192 x 4320 pixels
    int64_t duration = 0;
    int32_t width = 0, height = 0;
    std::string why;
    EXPECT_EQ(ExportStill(video.c_str(), &duration, &width, &height, why), 1);
    EXPECT_NE(why.find("8200x4322 is larger than"), std::string::npos) << why;
    EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"huge.mp4"});
}

// Only containers that state their duration in the header pass the still-frame export's
// duration check; the transcoder's tests take the other accepted containers.
TEST(HostileMedia, ContainersThatStateTheirDurationStillOpen) {
    TTempDir dir;
    const struct {
        const char* format;
        const char* codec;
    } cases[] = {{"mov", "libx264"}, {"3gp", "libx264"}, {"matroska", "libx264"}};
    for (const auto& c : cases) {
        const fs::path folder = dir.Path() / c.format;
        fs::create_directories(folder);
        const fs::path video = folder / "lecture.mp4";
        ASSERT_EQ(RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc2=size=176x144:rate=10", "-t", "2", "-c:v", c.codec, "-pix_fmt",
                              "yuv420p", "-f", c.format, video.string()})
                      .exitCode,
                  0)
            << c.format;
        int64_t duration = 0;
        int32_t width = 0, height = 0;
        std::string why;
        EXPECT_EQ(ExportStill(video.c_str(), &duration, &width, &height, why), 0) << c.format << ": " << why;
        EXPECT_EQ(width, 176) << c.format;
        EXPECT_TRUE(fs::exists(folder / "000.jpg")) << c.format;
    }
}

} // namespace
} // namespace framelift::test
