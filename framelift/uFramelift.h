#pragma once
// The still-frame library's one entry point, with C linkage so that any loader finds it
// under its plain name.
#include <stdint.h>

#if defined(FRAMELIFT_BUILDING)
#define FRAMELIFT_API __attribute__((visibility("default")))
#else
#define FRAMELIFT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Opens the MP4 video at path (UTF-8; its folder named with "/" or "\"), saves a 136 x 86
// still picture of it as "000.jpg" in the video's folder and reports its duration in
// milliseconds and its frame size.
// Returns 0 when the video was opened and its video stream read, 1 on every failure.
// *duration is written only on success. *width and *height are set to 0 once the path is
// accepted and receive the stream's size as soon as the video stream is found, so a call
// that fails later may still have set them. A result of 0 does not promise a picture: a
// stream that yields none still returns 0.
// Safe to call from several threads at once; everything a call opens is its own.
FRAMELIFT_API int GetVideoSaveJpg(const char* path, int64_t* duration, int32_t* width, int32_t* height);

#ifdef __cplusplus
}
#endif
