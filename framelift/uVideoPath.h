#pragma once
// Which paths the still-frame export accepts, and where it puts the picture.
#include <optional>
#include <string>

namespace framelift {

// The path of "000.jpg" beside the video, or nothing when the path is refused: its text
// after the last "." must be "mp4" in any letter case, and it must name a folder with "/"
// or "\" (the picture goes up to and including the last of them).
std::optional<std::string> StillPicturePath(const std::string& videoPath);

} // namespace framelift
