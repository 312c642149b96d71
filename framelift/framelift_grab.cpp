// framelift-grab: runs the still-frame export on one video and prints what it reported, so
// an operator can check a video the server refused and tests can drive the library.
//   framelift-grab [--repeat N] VIDEO
// Prints "result=R duration_ms=D width=W height=H"; with --repeat it makes N calls and adds
// "calls=N mean_call_us=U". Exit status 0 when the export succeeded, 1 when it failed,
// 2 on a usage error.
#include "framelift/uFramelift.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* USAGE = "usage: framelift-grab [--repeat N] VIDEO\n"
                              "       framelift-grab --help | --version\n";

int Usage() {
    std::fputs(USAGE, stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    long repeat = 1;
    int arg = 1;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        std::fputs("Saves the still picture of an MP4 video beside it, as the server does.\n", stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("framelift-grab %s\n", KASTREL_VERSION_TEXT);
        return 0;
    }
    if (arg < argc && std::strcmp(argv[arg], "--repeat") == 0) {
        if (arg + 1 >= argc) return Usage();
        char* end = nullptr;
        repeat = std::strtol(argv[arg + 1], &end, 10);
        if (*end != '\0' || repeat < 1) return Usage();
        arg += 2;
    }
    if (arg + 1 != argc) return Usage();
    const char* video = argv[arg];

    int result = 1;
    int64_t duration = 0;
    int32_t width = 0;
    int32_t height = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < repeat; ++i) result = GetVideoSaveJpg(video, &duration, &width, &height);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    std::printf("result=%d duration_ms=%lld width=%d height=%d\n", result, static_cast<long long>(duration),
                static_cast<int>(width), static_cast<int>(height));
    if (repeat > 1) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
        std::printf("calls=%ld mean_call_us=%lld\n", repeat, static_cast<long long>(us / repeat));
    }
    if (result != 0) std::fprintf(stderr, "framelift-grab: GetVideoSaveJpg failed on %s\n", video);
    return result == 0 ? 0 : 1;
}
