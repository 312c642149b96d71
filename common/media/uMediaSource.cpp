#include "common/media/uMediaSource.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <vector>

namespace kastrel::media {

namespace {

std::string AvError(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// "file:" keeps a name with a colon in it from being read as another protocol's URL.
std::string FileUrl(const std::string& path) {
    return "file:" + path;
}

void SetWhitelists(AVDictionary** opts) {
    av_dict_set(opts, "format_whitelist", SOURCE_FORMATS, 0);
    av_dict_set(opts, "protocol_whitelist", SOURCE_PROTOCOLS, 0);
}

// The name of the demuxer FFmpeg would pick for the file's first bytes, or "" when none
// fits. Probing only reads this one file.
std::string ProbedFormatName(const std::string& url) {
    AVDictionary* opts = nullptr;
    SetWhitelists(&opts);
    AVIOContext* pb = nullptr;
    int rc = avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, &opts);
    av_dict_free(&opts);
    if (rc < 0) return {};
    const AVInputFormat* fmt = nullptr;
    std::string name;
    if (av_probe_input_buffer2(pb, &fmt, url.c_str(), nullptr, 0, 0) >= 0 && fmt) name = fmt->name;
    avio_closep(&pb);
    return name;
}

} // namespace

bool PictureSizeAllowed(int64_t width, int64_t height, int64_t maxPixels) {
    if (maxPixels < 1) maxPixels = DEFAULT_MAX_SOURCE_PIXELS;
    return width >= 0 && height >= 0 && (width == 0 || height <= maxPixels / width);
}

int OpenMediaSource(AVFormatContext** ctx, const std::string& path, std::string& why) {
    const std::string url = FileUrl(path);
    // The whitelists go in with the open: set on the context afterwards they would come too
    // late for the demuxer's own nested opens.
    AVDictionary* opts = nullptr;
    SetWhitelists(&opts);
    av_dict_set_int(&opts, "max_streams", MAX_SOURCE_STREAMS, 0);
    int rc = avformat_open_input(ctx, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (rc >= 0) return 0;
    const std::string name = ProbedFormatName(url);
    if (!name.empty() && av_match_list(SOURCE_FORMATS, name.c_str(), ',') <= 0)
        why = "container " + name + " is not accepted";
    else
        why = AvError(rc);
    return rc;
}

namespace {

bool StatedSizesAllowed(const AVFormatContext* ctx, int64_t maxPixels, std::string& why) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVCodecParameters* par = ctx->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_VIDEO || PictureSizeAllowed(par->width, par->height, maxPixels))
            continue;
        why = "picture " + std::to_string(par->width) + "x" + std::to_string(par->height) +
              " is larger than " + std::to_string(maxPixels) + " pixels";
        return false;
    }
    return true;
}

} // namespace

int ProbeMediaSource(AVFormatContext* ctx, int64_t maxPixels, std::string& why) {
    if (maxPixels < 1) maxPixels = DEFAULT_MAX_SOURCE_PIXELS;
    // A size the container states is checked before anything is decoded.
    if (!StatedSizesAllowed(ctx, maxPixels, why)) return AVERROR(EINVAL);
    // The probe decodes a few pictures: their decoders refuse larger ones too.
    std::vector<AVDictionary*> options(ctx->nb_streams, nullptr);
    for (auto& o : options) av_dict_set_int(&o, "max_pixels", maxPixels, 0);
    int rc = avformat_find_stream_info(ctx, options.empty() ? nullptr : options.data());
    for (auto& o : options) av_dict_free(&o);
    if (rc < 0) {
        why = "cannot read the stream information: " + AvError(rc);
        return rc;
    }
    if (!StatedSizesAllowed(ctx, maxPixels, why)) return AVERROR(EINVAL);
    return 0;
}

} // namespace kastrel::media
