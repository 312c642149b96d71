// libFuzzer target: the transcoder's open and probe of a source (whitelists, stream
// information, decoders opened) on arbitrary bytes.
#include "tests/fuzz/fuzz_media_source.h"
#include "transcode/uMp4Converter.h"

extern "C" {
#include <libavutil/log.h>
}

#include <atomic>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    kastrel::fuzz::TMemoryFile file(data, size);
    if (!file.Ok()) return 0;
    std::atomic<bool> stop{false};
    transcode::TMp4Converter converter(stop);
    std::string why;
    converter.Open(file.Path(), kastrel::fuzz::FUZZ_MAX_PIXELS, why);
    return 0;
}
