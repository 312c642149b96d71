#pragma once
// The still-frame export behind GetVideoSaveJpg, for callers inside the project that want
// to know why a video was refused (the media helper logs it).
#include <cstdint>
#include <string>

namespace framelift {

// As GetVideoSaveJpg; on failure why names the reason.
int ExportStill(const char* path, int64_t* duration, int32_t* width, int32_t* height, std::string& why);

} // namespace framelift
