#include "framelift/uFramelift.h"

#include "framelift/uStillExport.h"

#include <string>

extern "C" int GetVideoSaveJpg(const char* path, int64_t* duration, int32_t* width, int32_t* height) {
    // The caller is a server thread: a missing argument or a fault must come back as a
    // failure, never cross the C boundary.
    if (path == nullptr || duration == nullptr || width == nullptr || height == nullptr) return 1;
    try {
        std::string why;
        return framelift::ExportStill(path, duration, width, height, why);
    } catch (...) {
        return 1;
    }
}
