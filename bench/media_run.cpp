// Drives the media helpers the way receptrad does, for bench/framelift and bench/transcode.
//   media-bench-run grab VIDEO N
//       N still pictures through one kept-alive helper: "first_call_us=F mean_call_us=M"
//       (the first call includes the helper's start)
//   media-bench-run convert SOURCE TARGET PRESET CRF AUDIO_KBPS
//       one conversion in its own helper, started and polled: "elapsed_ms=N"
#include "server/media/uFrameliftHelpers.h"
#include "server/media/uMediaTransCoder.h"
#include "transcode/uTransCode.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace media = kastrel::server::media;
using Clock = std::chrono::steady_clock;

namespace {

long long Us(Clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - from).count();
}

int Grab(const char* video, int n) {
    media::TFrameliftHelpers helpers(media::FindMediaHelper());
    int64_t d = 0;
    int32_t w = 0, h = 0;
    auto start = Clock::now();
    if (helpers.Grab(video, &d, &w, &h) != 0) return 1;
    const long long first = Us(start);
    start = Clock::now();
    for (int i = 1; i < n; ++i)
        if (helpers.Grab(video, &d, &w, &h) != 0) return 1;
    std::printf("first_call_us=%lld mean_call_us=%lld\n", first, n > 1 ? Us(start) / (n - 1) : first);
    return 0;
}

int Convert(char** argv) {
    media::TMediaTransCodeSettings s;
    s.helper = media::FindMediaHelper();
    const auto lib = std::filesystem::path(s.helper).parent_path().parent_path() / "lib" / "libtranscode.so";
    s.library = lib.string();
    s.preset = argv[4];
    s.crf = std::atoi(argv[5]);
    s.audioKbps = std::atoi(argv[6]);
    s.maxWidth = s.maxHeight = 0; // the source's size, as the in-process run converts it
    media::TMediaTransCoder coder(s);
    const auto start = Clock::now();
    const intptr_t h = coder.CreateTransCodecObject();
    const int rc = coder.StartConvert(h, argv[2], 0, 0, argv[3], 0);
    if (rc != TC_OK) {
        std::fprintf(stderr, "StartConvert refused: %d\n", rc);
        return 1;
    }
    int p = 0;
    while ((p = coder.GetProgressValues(h)) >= 0 && p < 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const long long ms = Us(start) / 1000;
    coder.DestoryTransCodecObject(h);
    if (p != 100) {
        std::fprintf(stderr, "conversion failed: %d\n", p);
        return 1;
    }
    std::printf("elapsed_ms=%lld\n", ms);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "grab") == 0) return Grab(argv[2], std::atoi(argv[3]));
    if (argc == 7 && std::strcmp(argv[1], "convert") == 0) return Convert(argv);
    std::fputs("usage: media-bench-run grab VIDEO N | convert SOURCE TARGET PRESET CRF AUDIO_KBPS\n", stderr);
    return 2;
}
