#pragma once
// The transcoding library's entry points, with C linkage so that a loader finds them under
// their plain names. One converter turns one video into an H.264 + AAC MP4 whose index is
// at the front, on a thread of its own.
#include <stdint.h>

#if defined(TRANSCODE_BUILDING)
#define TRANSCODE_API __attribute__((visibility("default")))
#else
#define TRANSCODE_API
#endif

// StartConvert's results. 0 means started; every other value is a refusal, and nothing runs.
#define TC_OK 0
#define TC_BAD_HANDLE 1          // not a handle of CreateTransCodecObject, or already destroyed
#define TC_BAD_ARGUMENT 2        // a path is missing or empty
#define TC_SOURCE_UNREADABLE 3   // the source cannot be opened or its streams cannot be read
#define TC_NO_VIDEO_STREAM 4     // the source has no video stream
#define TC_NO_DECODER 5          // no decoder for the source's video codec
#define TC_TARGET_NOT_WRITABLE 6 // the target's folder is missing or not writable
#define TC_TARGET_IS_SOURCE 7    // the target names the source file itself
#define TC_ALREADY_STARTED 8     // this converter has been started before
#define TC_NO_ENCODER 9          // libx264 or the AAC encoder is missing from libavcodec
// Never returned by the library: what the server answers in its place.
#define TC_NO_TRANSCODER 20          // the library could not be loaded
#define TC_TARGET_OUTSIDE_STORAGE 21 // the target lies outside the server's storage root
#define TC_TOO_MANY_JOBS 22          // the server's queue of waiting jobs is full

// GetProgressValues: 0..99 while converting (0 while waiting for a free slot), 100 once the
// output is complete and in place under its name; TC_PROGRESS_FAILED when the conversion
// failed (the reason went to the log callback); -1 for a handle that is not one.
#define TC_PROGRESS_FAILED (-2)

#ifdef __cplusplus
extern "C" {
#endif

// Process-wide settings, for conversions started after the call. Optional: without it the
// defaults below apply. Texts are copied.
typedef struct TTransCodeOptions {
    int size;                      // sizeof(TTransCodeOptions), so that the struct can grow
    const char* preset;            // x264 preset; NULL or "" means "veryfast"
    int crf;                       // x264 constant rate factor 0..51; default 23
    int audioKbps;                 // AAC bit rate; default 128
    int maxWidth;                  // the output fits in maxWidth x maxHeight, aspect kept;
    int maxHeight;                 //   0 means no limit (the source size); without this call
                                   //   1920 x 1080
    int maxJobs;                   // conversions running at once; 0: a quarter of the cores, at least 1
    void (*log)(const char* line); // receives one line per failure; NULL: standard error
    // Added later; a caller whose size ends before it gets the default.
    int64_t maxSourcePixels; // larger source pictures are refused before decoding; < 1: 8192 x 4320
} TTransCodeOptions;

// 0, or TC_BAD_ARGUMENT when options is NULL or its size ends before log.
TRANSCODE_API int SetTransCodeOptions(const TTransCodeOptions* options);

// A new converter; 0 when memory is short.
TRANSCODE_API intptr_t CreateTransCodecObject(void);

// Checks the source (UTF-8 path) and the target's folder, then returns at once: 0 and the
// conversion goes on in the background, or one of the codes above. The three int arguments
// are reserved and must be 0. The output is written as "<target>.part" beside the target and
// renamed to the target when complete; an existing target is replaced then.
TRANSCODE_API int StartConvert(intptr_t handle, const char* source, int reserved1, int reserved2,
                               const char* target, int reserved3);

// Optional, beside the five: the checks StartConvert makes, source opened and probed, without
// starting anything. A caller that queues jobs answers a refusal at once with it.
TRANSCODE_API int CheckConvert(const char* source, const char* target);

TRANSCODE_API int GetProgressValues(intptr_t handle);

// Ends a running or waiting conversion within a second and removes its partial output; a
// finished output stays. 0, or TC_BAD_HANDLE.
TRANSCODE_API int StopConvert(intptr_t handle);

// Stops the converter first when it runs; the handle is invalid afterwards.
TRANSCODE_API void DestoryTransCodecObject(intptr_t handle);

#ifdef __cplusplus
}
#endif
