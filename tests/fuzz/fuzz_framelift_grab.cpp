// libFuzzer target: Framelift's still-frame export (open with the whitelists, probe, seek,
// decode one picture, scale, save) on arbitrary bytes.
#include "framelift/uMP4Decoder.h"
#include "tests/fuzz/fuzz_media_source.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string out = [] {
        av_log_set_level(AV_LOG_QUIET);
        char templ[] = "/tmp/fuzz-framelift-XXXXXX";
        const char* dir = ::mkdtemp(templ);
        return std::string(dir ? dir : "/tmp") + "/000.jpg";
    }();
    kastrel::fuzz::TMemoryFile file(data, size);
    if (!file.Ok()) return 0;
    framelift::CMP4Decoder decoder(file.Path(), out, kastrel::fuzz::FUZZ_MAX_PIXELS);
    if (!decoder.Allocate()) return 0;
    int32_t width = 0, height = 0;
    if (decoder.Decode(width, height)) (void)decoder.DurationMs();
    return 0;
}
