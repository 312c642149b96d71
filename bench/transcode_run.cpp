// Converts one video with the transcoding library as the server would (start, then poll the
// progress) and prints "elapsed_ms=N". Used by bench/transcode.
//   transcode-bench-run SOURCE TARGET [PRESET CRF AUDIO_KBPS]
#include "transcode/uTransCode.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 6) {
        std::fprintf(stderr, "usage: transcode-bench-run SOURCE TARGET [PRESET CRF AUDIO_KBPS]\n");
        return 2;
    }
    TTransCodeOptions o{};
    o.size = sizeof o;
    o.preset = argc == 6 ? argv[3] : "veryfast";
    o.crf = argc == 6 ? std::atoi(argv[4]) : 23;
    o.audioKbps = argc == 6 ? std::atoi(argv[5]) : 128;
    SetTransCodeOptions(&o);
    auto start = std::chrono::steady_clock::now();
    intptr_t h = CreateTransCodecObject();
    int rc = StartConvert(h, argv[1], 0, 0, argv[2], 0);
    if (rc != TC_OK) {
        std::fprintf(stderr, "StartConvert refused: %d\n", rc);
        return 1;
    }
    int p = 0;
    while ((p = GetProgressValues(h)) >= 0 && p < 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    DestoryTransCodecObject(h);
    if (p != 100) {
        std::fprintf(stderr, "conversion failed: %d\n", p);
        return 1;
    }
    std::printf("elapsed_ms=%lld\n", static_cast<long long>(ms));
    return 0;
}
