/*
 * Checks a video path by its text alone, without touching the disk, and derives the picture's path
 * from it.
 */
#include "framelift/uVideoPath.h"

#include <algorithm>
#include <cctype>

namespace framelift {

namespace {

bool HasMp4Extension(const std::string& path) {
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == "mp4";
}

} // namespace

std::optional<std::string> StillPicturePath(const std::string& videoPath) {
    if (!HasMp4Extension(videoPath)) return std::nullopt;
    const auto sep = videoPath.find_last_of("/\\");
    if (sep == std::string::npos) return std::nullopt;
    // Keeps the separator: "v/a.MP4" gives "v/000.jpg", so videos in one folder share one picture
    // path.
    return videoPath.substr(0, sep + 1) + "000.jpg";
}

} // namespace framelift
