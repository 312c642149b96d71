#include "framelift/uFramelift.h"

#include "framelift/uMP4Decoder.h"
#include "framelift/uVideoPath.h"

#include <memory>

namespace {

int Export(const char* path, int64_t* duration, int32_t* width, int32_t* height) {
    const auto picturePath = framelift::StillPicturePath(path);
    if (!picturePath) return 1;
    auto decoder = std::make_unique<framelift::CMP4Decoder>(path, *picturePath);
    if (!decoder->Allocate()) return 1;
    if (!decoder->Decode(*width, *height)) return 1;
    *duration = decoder->DurationMs();
    return 0;
}

} // namespace

extern "C" int GetVideoSaveJpg(const char* path, int64_t* duration, int32_t* width, int32_t* height) {
    // The caller is a server thread: a missing argument or a fault must come back as a
    // failure, never cross the C boundary.
    if (path == nullptr || duration == nullptr || width == nullptr || height == nullptr) return 1;
    try {
        return Export(path, duration, width, height);
    } catch (...) {
        return 1;
    }
}
