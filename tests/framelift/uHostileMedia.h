#pragma once
// Files a hostile sender uploads under a video's name, written from text at test time: a
// playlist or concat list that makes a demuxer read another file, or a picture too large to
// decode safely. The "outside" video they point to is made with ffmpeg in a folder of its
// own, with a frame size no test video has, so that its trace is easy to spot.
#include <filesystem>
#include <string>

namespace framelift::test {

namespace fs = std::filesystem;

// 2 s MPEG-TS, 656 x 376: the file that must never be read through an upload.
inline constexpr int OUTSIDE_WIDTH = 656;
inline constexpr int OUTSIDE_HEIGHT = 376;
fs::path MakeOutsideSegment(const fs::path& folder);

enum class EHostile {
    HlsOutside,   // an ended HLS playlist naming the outside segment by its absolute path
    HlsLive,      // a live HLS playlist whose next segment never arrives
    ConcatRepeat, // an ffconcat list naming the outside segment 20,000 times
    ConcatSelf,   // an ffconcat list naming itself
};

// Writes the hostile text to path. outside: the segment from MakeOutsideSegment.
void WriteHostile(EHostile kind, const fs::path& path, const fs::path& outside);

// A one-frame 1 s Matroska (Motion JPEG) video of width x height, cheap to make at sizes no
// decoder should be asked to handle.
void MakeLargePicture(const fs::path& path, int width, int height);

// Whether any file under folder holds the bytes of needle's first 4 KiB, or a text naming
// the outside frame size: the trace of a read outside.
bool HoldsTraceOf(const fs::path& folder, const fs::path& needle);

} // namespace framelift::test
