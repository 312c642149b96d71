// GetVideoSaveJpg on real videos, judged by ffprobe (duration, size) and by ffmpeg's own
// picture of the frame that should have been saved.
#include "framelift/uFramelift.h"
#include "tests/framelift/uTestVideos.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <unistd.h>

namespace framelift::test {
namespace {

constexpr int kWidth = 136;
constexpr int kHeight = 86;
// JPEG at quality 75 against ffmpeg's scaling of the same frame stays within a few levels;
// neighbouring frames of the fixtures differ by tens of levels.
constexpr double kSameFrame = 6.0;
constexpr double kOtherFrame = 15.0;
// Stands for "the key frame at or before 10 s" in a case's other frame.
constexpr int kKeyFrameBeforeTen = -1;

constexpr int64_t kUntouchedDuration = -7;
constexpr int32_t kUntouchedSize = -1;

struct TSuccessCase {
    const char* name;
    EVideo video;
    const char* fileName;
    bool seeks;     // the picture is the key frame at or before 10 s, else the first frame
    int otherFrame; // a frame the picture must not be
};

void PrintTo(const TSuccessCase& c, std::ostream* os) {
    *os << c.name;
}

class Success : public testing::TestWithParam<TSuccessCase> {};

int Resolve(int frame, const fs::path& video) {
    return frame == kKeyFrameBeforeTen ? KeyFrameAtOrBefore(video, 10.0) : frame;
}

TEST_P(Success, ReportsWhatFfprobeSeesAndSavesTheRightPicture) {
    const auto& c = GetParam();
    TTempDir dir;
    const fs::path folder = dir.Path() / "course";
    const fs::path video = Place(c.video, folder, c.fileName);

    int64_t duration = kUntouchedDuration;
    int32_t width = kUntouchedSize;
    int32_t height = kUntouchedSize;
    ASSERT_EQ(GetVideoSaveJpg(video.c_str(), &duration, &width, &height), 0);

    const TProbe probe = Probe(video);
    EXPECT_EQ(duration, probe.durationMs);
    EXPECT_EQ(width, probe.width);
    EXPECT_EQ(height, probe.height);
    EXPECT_EQ(Listing(folder), (std::vector<std::string>{"000.jpg", c.fileName}));

    const TJpeg jpeg = ReadJpeg(folder / "000.jpg");
    ASSERT_TRUE(jpeg.ok);
    EXPECT_EQ(jpeg.width, kWidth);
    EXPECT_EQ(jpeg.height, kHeight);

    const int expected = c.seeks ? KeyFrameAtOrBefore(video, 10.0) : 0;
    const int other = Resolve(c.otherFrame, video);
    ASSERT_GE(expected, 0);
    ASSERT_NE(expected, other);
    const double toExpected = MeanAbsDiff(jpeg.bgr, ReferencePicture(video, expected, kWidth, kHeight));
    const double toOther = MeanAbsDiff(jpeg.bgr, ReferencePicture(video, other, kWidth, kHeight));
    EXPECT_LT(toExpected, kSameFrame) << "picture is not frame " << expected;
    EXPECT_GT(toOther, kOtherFrame) << "picture looks like frame " << other;
}

// Fixtures run at 2 frames per second with a key frame every 8 s: frame 20 is the one at 10 s,
// the key frame at or before it is frame 16.
INSTANTIATE_TEST_SUITE_P(
    Videos, Success,
    testing::Values(TSuccessCase{"FiveSeconds", EVideo::Five, "lecture.mp4", false, 1},
                    TSuccessCase{"SixtySecondsSeeksToKeyFrame", EVideo::Sixty, "lecture.mp4", true, 20},
                    TSuccessCase{"ExactlyTenSecondsIsNotSeeked", EVideo::Ten, "lecture.mp4", false,
                                 kKeyFrameBeforeTen},
                    TSuccessCase{"UpperCaseExtension", EVideo::Five, "LECTURE.MP4", false, 1},
                    TSuccessCase{"Yuv422", EVideo::Yuv422, "lecture.mp4", false, 1},
                    TSuccessCase{"Yuv444", EVideo::Yuv444, "lecture.mp4", false, 1},
                    TSuccessCase{"Yuv420p10", EVideo::Yuv420p10, "lecture.mp4", false, 1},
                    TSuccessCase{"Yuv422p10", EVideo::Yuv422p10, "lecture.mp4", false, 1}),
    [](const auto& p) { return std::string(p.param.name); });

struct TFailureCase {
    const char* name;
    // Makes the folder's content and returns the path to call with.
    std::function<fs::path(const fs::path& folder)> setup;
    bool sizeReset; // the path was accepted, so width and height were set to 0
};

void PrintTo(const TFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class Failure : public testing::TestWithParam<TFailureCase> {};

TEST_P(Failure, ReturnsOneWritesNothingAndLeavesTheDuration) {
    const auto& c = GetParam();
    TTempDir dir;
    const fs::path folder = dir.Path() / "course";
    fs::create_directories(folder);
    const fs::path path = c.setup(folder);
    const auto before = Listing(folder);

    int64_t duration = kUntouchedDuration;
    int32_t width = kUntouchedSize;
    int32_t height = kUntouchedSize;
    EXPECT_EQ(GetVideoSaveJpg(path.c_str(), &duration, &width, &height), 1);
    EXPECT_EQ(duration, kUntouchedDuration);
    EXPECT_EQ(width, c.sizeReset ? 0 : kUntouchedSize);
    EXPECT_EQ(height, c.sizeReset ? 0 : kUntouchedSize);
    EXPECT_EQ(Listing(folder), before);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Failure,
    testing::Values(
        TFailureCase{"MovExtension", [](const fs::path& f) { return Place(EVideo::Five, f, "lecture.mov"); },
                     false},
        TFailureCase{"NoExtension", [](const fs::path& f) { return Place(EVideo::Five, f, "lecture"); },
                     false},
        TFailureCase{"AudioOnly",
                     [](const fs::path& f) { return Place(EVideo::AudioOnly, f, "lecture.mp4"); }, true},
        TFailureCase{"FragmentedHeaderStatesNoDuration",
                     [](const fs::path& f) { return Place(EVideo::Fragmented, f, "lecture.mp4"); }, true},
        TFailureCase{"ElementaryStreamHasNoDuration",
                     [](const fs::path& f) { return Place(EVideo::RawH264, f, "lecture.mp4"); }, true},
        TFailureCase{"MissingFile", [](const fs::path& f) { return f / "absent.mp4"; }, true},
        TFailureCase{"NotAVideo",
                     [](const fs::path& f) {
                         std::ofstream(f / "lecture.mp4") << "not a video\n";
                         return f / "lecture.mp4";
                     },
                     true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(NoPicture, StreamThatDecodesToNothingStillSucceedsWithoutAFile) {
    TTempDir dir;
    const fs::path video = Place(EVideo::NoPicture, dir.Path(), "lecture.mp4");
    int64_t duration = kUntouchedDuration;
    int32_t width = kUntouchedSize;
    int32_t height = kUntouchedSize;
    ASSERT_EQ(GetVideoSaveJpg(video.c_str(), &duration, &width, &height), 0);
    const TProbe probe = Probe(video);
    EXPECT_EQ(duration, probe.durationMs);
    EXPECT_EQ(width, probe.width);
    EXPECT_EQ(height, probe.height);
    EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"lecture.mp4"});
}

TEST(ShortVideo, PictureHeldBackByTheDecoderIsStillSaved) {
    TTempDir dir;
    const fs::path video = Place(EVideo::OneFrame, dir.Path(), "lecture.mp4");
    int64_t duration = kUntouchedDuration;
    int32_t width = kUntouchedSize;
    int32_t height = kUntouchedSize;
    ASSERT_EQ(GetVideoSaveJpg(video.c_str(), &duration, &width, &height), 0);
    EXPECT_EQ(duration, Probe(video).durationMs);
    const TJpeg jpeg = ReadJpeg(dir.Path() / "000.jpg");
    ASSERT_TRUE(jpeg.ok);
    EXPECT_LT(MeanAbsDiff(jpeg.bgr, ReferencePicture(video, 0, kWidth, kHeight)), kSameFrame);
}

// Runs in a folder of its own and returns to the previous one.
class InFolder {
public:
    explicit InFolder(const fs::path& folder) : FPrevious(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(FPrevious); }

private:
    fs::path FPrevious;
};

TEST(FolderSeparator, NameWithoutFolderIsRefused) {
    TTempDir dir;
    Place(EVideo::Five, dir.Path(), "lecture.mp4");
    InFolder here(dir.Path());
    int64_t duration = kUntouchedDuration;
    int32_t width = kUntouchedSize;
    int32_t height = kUntouchedSize;
    EXPECT_EQ(GetVideoSaveJpg("lecture.mp4", &duration, &width, &height), 1);
    EXPECT_EQ(duration, kUntouchedDuration);
    EXPECT_EQ(width, kUntouchedSize);
    EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"lecture.mp4"});
}

TEST(FolderSeparator, BackslashAlsoNamesTheFolder) {
    // On this system "\" is an ordinary character, so the file is literally "sub\lecture.mp4"
    // and the picture "sub\000.jpg", both in the working folder.
    TTempDir dir;
    Place(EVideo::Five, dir.Path(), "sub\\lecture.mp4");
    InFolder here(dir.Path());
    int64_t duration = kUntouchedDuration;
    int32_t width = 0;
    int32_t height = 0;
    EXPECT_EQ(GetVideoSaveJpg("sub\\lecture.mp4", &duration, &width, &height), 0);
    EXPECT_EQ(duration, 5000);
    EXPECT_EQ(Listing(dir.Path()), (std::vector<std::string>{"sub\\000.jpg", "sub\\lecture.mp4"}));
}

TEST(Arguments, MissingPointersFailInsteadOfCrashing) {
    int64_t duration = kUntouchedDuration;
    int32_t width = kUntouchedSize;
    int32_t height = kUntouchedSize;
    EXPECT_EQ(GetVideoSaveJpg(nullptr, &duration, &width, &height), 1);
    const fs::path video = Video(EVideo::Five);
    EXPECT_EQ(GetVideoSaveJpg(video.c_str(), nullptr, &width, &height), 1);
    EXPECT_EQ(GetVideoSaveJpg(video.c_str(), &duration, nullptr, &height), 1);
    EXPECT_EQ(GetVideoSaveJpg(video.c_str(), &duration, &width, nullptr), 1);
    EXPECT_EQ(duration, kUntouchedDuration);
}

} // namespace
} // namespace framelift::test
