#pragma once
// Videos made with the ffmpeg program at test time, and ffprobe and ffmpeg as independent
// judges of what the library reports and saves.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace framelift::test {

namespace fs = std::filesystem;

struct TRunResult {
    int exitCode = -1;
    std::string out;
};

// Runs a program found on PATH (or by its path) with these arguments, no shell; standard
// output is captured, standard error passes through.
TRunResult RunProgram(const std::vector<std::string>& argv);

// A fresh temporary folder, removed with the object.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const fs::path& Path() const { return FPath; }

private:
    fs::path FPath;
};

enum class EVideo {
    Five,       // 5 s, 4:2:0
    Sixty,      // 60 s, key frames every 8 s: the one at or before 10 s is at 8 s
    Ten,        // exactly 10 s, same key frames
    Yuv422,     // 5 s, 4:2:2, 176 x 144
    Yuv444,     // 5 s, 4:4:4
    Yuv420p10,  // 5 s, 10-bit 4:2:0
    Yuv422p10,  // 5 s, 10-bit 4:2:2
    AudioOnly,  // an MP4 with one AAC stream
    Fragmented, // fragmented MP4: its header states no duration
    RawH264,    // an H.264 elementary stream, a container without durations
    NoPicture,  // a 5 s MP4 whose video samples are zeroed: the stream decodes to nothing
    OneFrame,   // a single frame that the decoder holds back for reordering until drained
};

// The video made once per test process, shared read-only; link it into a test's own folder
// with Place.
const fs::path& Video(EVideo kind);

// Puts the video into folder under name (a hard link) and returns the new path.
fs::path Place(EVideo kind, const fs::path& folder, const std::string& name);

// What ffprobe reports: the container's duration in whole milliseconds (-1 when it states
// none) and the first video stream's size (0 x 0 when there is none).
struct TProbe {
    int64_t durationMs = -1;
    int32_t width = 0;
    int32_t height = 0;
};
TProbe Probe(const fs::path& video);

// Index, in presentation order, of the last key frame at or before the time in seconds.
int KeyFrameAtOrBefore(const fs::path& video, double seconds);

// ffmpeg's own picture of frame `index`, scaled to width x height BGR24 with the fast
// bilinear method, rows packed top to bottom.
std::vector<uint8_t> ReferencePicture(const fs::path& video, int index, int width, int height);

// A decoded JPEG file.
struct TJpeg {
    bool ok = false;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgr;
};
TJpeg ReadJpeg(const fs::path& file);

// Mean absolute difference per byte of two pictures of equal size.
double MeanAbsDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

std::vector<uint8_t> ReadBytes(const fs::path& file);

// Zeroes the payload of the file's media data box, keeping every header intact: the video
// still opens, but no picture decodes from it.
void ZeroMediaData(const fs::path& file);

// The names in a folder, sorted.
std::vector<std::string> Listing(const fs::path& folder);

} // namespace framelift::test
