#pragma once
// Short videos made with the ffmpeg program at test time, and ffprobe's view of an output.
#include "tests/framelift/uTestVideos.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace transcode::test {

namespace fs = std::filesystem;
using framelift::test::TTempDir;
using framelift::test::ZeroMediaData;

struct TClip {
    int seconds = 5;
    bool audio = true;
    int width = 320;
    int height = 180;
    std::string pixFmt = "yuv420p";
};

// An H.264 (+ AAC when audio) MP4 of the clip at path.
void MakeClip(const fs::path& path, const TClip& clip);

struct TOutputProbe {
    int64_t durationMs = -1;
    std::string videoCodec, audioCodec, pixFmt;
    int width = 0, height = 0;
    bool indexFirst = false; // the moov box comes before the mdat box
};
TOutputProbe ProbeOutput(const fs::path& video);

} // namespace transcode::test
