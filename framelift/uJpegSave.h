#pragma once
// Writing the still picture as a JPEG file.
#include <cstdint>
#include <string>

namespace framelift {

// Encodes a top-down BGR24 picture (pitch bytes from one row to the next) at quality 75 and
// writes it to path. The file appears whole or not at all: it is written under a unique
// temporary name in the same folder and renamed into place, so a reader never sees a torn
// picture and overlapping calls on one folder leave one complete file.
// Returns false when encoding or writing failed; nothing is left behind then.
bool SaveBgrAsJpeg(const uint8_t* pixels, int width, int pitch, int height, const std::string& path);

} // namespace framelift
