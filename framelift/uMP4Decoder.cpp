#include "framelift/uMP4Decoder.h"

#include "common/media/uMediaSource.h"
#include "framelift/uJpegSave.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <utility>

namespace framelift {

namespace {

// Containers report durations in microseconds; anything shorter, or unstated, is no video.
constexpr int64_t kMinDurationUs = 10;
// Longer videos are seeked to ten seconds for a picture past any black lead-in.
constexpr int64_t kSeekMs = 10000;

} // namespace

CMP4Decoder::CMP4Decoder(std::string inputPath, std::string outputPath, int64_t maxPixels)
    : FInputPath(std::move(inputPath)), FOutputPath(std::move(outputPath)), FMaxPixels(maxPixels) {}

CMP4Decoder::~CMP4Decoder() {
    av_frame_free(&FDecoded);
    av_frame_free(&FConverted);
    av_packet_free(&FPacket);
    CloseMedia();
}

bool CMP4Decoder::Allocate() {
    FDecoded = av_frame_alloc();
    FConverted = av_frame_alloc();
    FPacket = av_packet_alloc();
    if (FDecoded == nullptr || FConverted == nullptr || FPacket == nullptr) return false;
    FConverted->format = AV_PIX_FMT_BGR24;
    FConverted->width = FTargetWidth;
    FConverted->height = FTargetHeight;
    // Default alignment: the scaler takes its fast path only on aligned rows, and the JPEG
    // encoder is told the row pitch.
    return av_frame_get_buffer(FConverted, 0) == 0;
}

bool CMP4Decoder::Decode(int32_t& width, int32_t& height) {
    width = 0;
    height = 0;
    if (!OpenInput() || !OpenDecoder(width, height)) {
        CloseMedia();
        return false;
    }
    if (DurationMs() > kSeekMs) SeekToTenSeconds();
    ReadFirstPicture();
    CloseMedia();
    return true;
}

bool CMP4Decoder::OpenInput() {
    if (kastrel::media::OpenMediaSource(&FFormatCtx, FInputPath, FWhy) < 0) return false;
    // AV_NOPTS_VALUE, the mark of an unstated duration, is negative and so refused here.
    if (FFormatCtx->duration < kMinDurationUs) {
        FWhy = "the container states no duration";
        return false;
    }
    if (kastrel::media::ProbeMediaSource(FFormatCtx, FMaxPixels, FWhy) < 0) return false;
    FDurationUs = FFormatCtx->duration < 0 ? 0 : FFormatCtx->duration;
    return true;
}

bool CMP4Decoder::OpenDecoder(int32_t& width, int32_t& height) {
    FStreamIndex = av_find_best_stream(FFormatCtx, AVMEDIA_TYPE_VIDEO, -1, -1, &FDecoder, 0);
    if (FStreamIndex < 0) {
        FWhy = "no video stream";
        return false;
    }
    const AVCodecParameters* par = FFormatCtx->streams[FStreamIndex]->codecpar;
    width = par->width;
    height = par->height;

    FDecoder = avcodec_find_decoder(par->codec_id);
    if (FDecoder == nullptr) {
        FWhy = "no decoder for the video codec";
        return false;
    }
    FCodecCtx = avcodec_alloc_context3(FDecoder);
    if (FCodecCtx == nullptr || avcodec_parameters_to_context(FCodecCtx, par) < 0) {
        FWhy = "out of memory";
        return false;
    }
    // One picture is wanted: decoder threads would only add start-up cost and frame delay.
    FCodecCtx->thread_count = 1;
    FCodecCtx->thread_type = FF_THREAD_FRAME;
    // A stream that grows its pictures midway is held to the same bound.
    FCodecCtx->max_pixels = FMaxPixels;
    if (avcodec_open2(FCodecCtx, FDecoder, nullptr) != 0) {
        FWhy = "cannot open the video decoder";
        return false;
    }
    return true;
}

void CMP4Decoder::SeekToTenSeconds() {
    const AVStream* stream = FFormatCtx->streams[FStreamIndex];
    int64_t target = av_rescale_q(kSeekMs, AVRational{1, 1000}, stream->time_base);
    if (stream->start_time != AV_NOPTS_VALUE) target += stream->start_time;
    // Backward lands on the key frame at or before the target, which decodes on its own.
    if (av_seek_frame(FFormatCtx, FStreamIndex, target, AVSEEK_FLAG_BACKWARD) >= 0)
        avcodec_flush_buffers(FCodecCtx);
}

void CMP4Decoder::ReadFirstPicture() {
    while (av_read_frame(FFormatCtx, FPacket) >= 0) {
        const bool ours = FPacket->stream_index == FStreamIndex;
        // A packet the decoder refuses is skipped: a damaged one must not end the search.
        const bool sent = ours && avcodec_send_packet(FCodecCtx, FPacket) == 0;
        av_packet_unref(FPacket);
        if (sent && ReceivePicture()) {
            SavePicture();
            return;
        }
    }
    // End of input: pictures the decoder still holds back for reordering come out only when
    // it is drained, and a short video may have no other.
    if (avcodec_send_packet(FCodecCtx, nullptr) == 0 && ReceivePicture()) SavePicture();
}

bool CMP4Decoder::ReceivePicture() {
    return avcodec_receive_frame(FCodecCtx, FDecoded) == 0;
}

void CMP4Decoder::SavePicture() {
    // The scaler reads the picture in the layout the decoder really produced: 4:2:2, 4:4:4
    // and high-bit-depth pictures have planes of other sizes than 4:2:0.
    FScaler = sws_getContext(FDecoded->width, FDecoded->height, static_cast<AVPixelFormat>(FDecoded->format),
                             FTargetWidth, FTargetHeight, AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR, nullptr,
                             nullptr, nullptr);
    if (FScaler == nullptr) return;
    const int rows = sws_scale(FScaler, FDecoded->data, FDecoded->linesize, 0, FDecoded->height,
                               FConverted->data, FConverted->linesize);
    sws_freeContext(FScaler);
    FScaler = nullptr;
    av_frame_unref(FDecoded);
    // Like the imaging library's save, a picture that cannot be written is not an error of
    // the call: the video itself was read.
    if (rows == FTargetHeight)
        SaveBgrAsJpeg(FConverted->data[0], FTargetWidth, FConverted->linesize[0], FTargetHeight, FOutputPath);
}

void CMP4Decoder::CloseMedia() {
    sws_freeContext(FScaler);
    FScaler = nullptr;
    avcodec_free_context(&FCodecCtx);
    avformat_close_input(&FFormatCtx);
}

} // namespace framelift
