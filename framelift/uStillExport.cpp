/*
 * Saves a still picture of a video beside it and reports the video's duration and size, or returns
 * 1 with the reason in why.
 */
#include "framelift/uStillExport.h"

#include "framelift/uMP4Decoder.h"
#include "framelift/uVideoPath.h"

#include <memory>

namespace framelift {

int ExportStill(const char* path, int64_t* duration, int32_t* width, int32_t* height, std::string& why) {
    const auto picturePath = StillPicturePath(path);
    if (!picturePath) {
        why = "not a path of an .mp4 file in a folder";
        return 1;
    }
    auto decoder = std::make_unique<CMP4Decoder>(path, *picturePath);
    if (!decoder->Allocate()) {
        why = "out of memory";
        return 1;
    }
    // Decode writes width and height itself, even on some failures; duration is set only on
    // success.
    if (!decoder->Decode(*width, *height)) {
        why = decoder->Why();
        return 1;
    }
    *duration = decoder->DurationMs();
    return 0;
}

} // namespace framelift
