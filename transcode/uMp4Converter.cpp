/*
 * Turns a media source into an MP4 with H.264 video and, if the source has sound that can be
 * decoded, AAC audio. Open must succeed first: it finds the streams, opens the decoders and fixes
 * the start time and length. Convert then opens the encoders and loops over the packets.
 * DecodeVideo feeds EncodeVideo, DecodeAudio feeds a sample queue and EncodeAudioFromFifo, and
 * both paths end in Encode, which writes to the file. They share FDecoded and FOutPacket, which
 * works because packets are handled one at a time.
 */
#include "transcode/uMp4Converter.h"

#include "common/media/uMediaSource.h"
#include "transcode/uTransCode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>

namespace transcode {

namespace {

// AV_TIME_BASE_Q is a C compound literal, which clang refuses in C++ under -Werror.
constexpr AVRational TIME_BASE_Q{1, AV_TIME_BASE};

std::string AvError(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// Returns false in every case, so that a caller can set the reason and leave in one statement. A
// code other than 0 adds FFmpeg's own text after a colon.
bool Fail(std::string& error, std::string text, int code = 0) {
    error = code ? text + ": " + AvError(code) : std::move(text);
    return false;
}

// H.264 in 4:2:0 wants even sides.
int Even(int v) {
    // Clears the lowest bit: 719 becomes 718, 720 stays, and 1, which would become 0, is raised to
    // 2.
    return std::max(2, v & ~1);
}

} // namespace

TMp4Converter::TMp4Converter(const std::atomic<bool>& stop) : FStop(stop) {}

TMp4Converter::~TMp4Converter() {
    // These free calls accept members that are still null, so an object whose Open or Convert
    // stopped halfway is released the same way.
    av_frame_free(&FDecoded);
    av_frame_free(&FScaled);
    av_frame_free(&FAudioFrame);
    av_packet_free(&FPacket);
    av_packet_free(&FOutPacket);
    if (FFifo) av_audio_fifo_free(FFifo);
    swr_free(&FResampler);
    sws_freeContext(FScaler);
    avcodec_free_context(&FVideo.enc);
    avcodec_free_context(&FAudio.enc);
    if (FOut) {
        // avformat_free_context does not close pb, so a file left open by a failed Convert is
        // closed here. After a successful one, avio_closep has already set pb to null.
        if (FOut->pb) avio_closep(&FOut->pb);
        avformat_free_context(FOut);
    }
    avcodec_free_context(&FVideoDec);
    avcodec_free_context(&FAudioDec);
    avformat_close_input(&FIn);
}

int TMp4Converter::Interrupt(void* self) {
    // FFmpeg calls this during blocking reads and writes; 1 makes the call in progress fail, which
    // is how a stop ends a wait on a stalled source.
    return static_cast<TMp4Converter*>(self)->Stopped() ? 1 : 0;
}

int TMp4Converter::Open(const std::string& source, int64_t maxPixels, std::string& why) {
    FSource = source;
    FIn = avformat_alloc_context();
    if (!FIn) return TC_SOURCE_UNREADABLE;
    FIn->interrupt_callback = {&TMp4Converter::Interrupt, this};
    if (kastrel::media::OpenMediaSource(&FIn, source, why) < 0) return TC_SOURCE_UNREADABLE;
    if (kastrel::media::ProbeMediaSource(FIn, maxPixels, why) < 0) return TC_SOURCE_UNREADABLE;
    FVideoIndex = av_find_best_stream(FIn, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (FVideoIndex < 0) {
        why = "no video stream";
        return TC_NO_VIDEO_STREAM;
    }
    FAudioIndex = av_find_best_stream(FIn, AVMEDIA_TYPE_AUDIO, -1, FVideoIndex, nullptr, 0);
    why = "libx264 or the AAC encoder is missing";
    // The encoders are looked up this early so that a job that could not be encoded ends before
    // Convert creates a file.
    if (!avcodec_find_encoder_by_name("libx264")) return TC_NO_ENCODER;
    if (FAudioIndex >= 0 && !avcodec_find_encoder(AV_CODEC_ID_AAC)) return TC_NO_ENCODER;

    auto openDecoder = [&](int index) -> AVCodecContext* {
        const AVCodecParameters* par = FIn->streams[index]->codecpar;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        if (!codec) return nullptr;
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        if (!ctx) return nullptr;
        ctx->pkt_timebase = FIn->streams[index]->time_base;
        // A stream that grows its pictures midway is held to the same bound.
        ctx->max_pixels = maxPixels < 1 ? kastrel::media::DEFAULT_MAX_SOURCE_PIXELS : maxPixels;
#if defined(__SANITIZE_THREAD__)
        // The decoder's frame threads hand frames over through atomics inside libavcodec,
        // which the race detector cannot see in the uninstrumented library.
        ctx->thread_count = 1;
#else
        ctx->thread_count = 0; // as many as the decoder finds useful
#endif
        // avcodec_free_context sets ctx to null, so a decoder that fails to open is returned as
        // nullptr, the same as a missing one.
        if (avcodec_parameters_to_context(ctx, par) < 0 || avcodec_open2(ctx, codec, nullptr) < 0)
            avcodec_free_context(&ctx);
        return ctx;
    };
    FVideoDec = openDecoder(FVideoIndex);
    if (!FVideoDec) {
        why = "no decoder for the video codec";
        return TC_NO_DECODER;
    }
    // A sound track that cannot be decoded is left out rather than refusing the picture.
    if (FAudioIndex >= 0) {
        FAudioDec = openDecoder(FAudioIndex);
        // From here on FAudioIndex >= 0 means that the audio decoder is open; Convert relies on it
        // before its audio steps.
        if (!FAudioDec) FAudioIndex = -1;
    }

    // Start of the source on its own clock, in microseconds. It is subtracted from timestamps
    // later so that the output starts near 0 and sound and picture keep their offset.
    FStartUs = FIn->start_time == AV_NOPTS_VALUE ? 0 : FIn->start_time;
    if (FIn->duration > 0) {
        FDurationUs = FIn->duration;
    } else {
        const AVStream* st = FIn->streams[FVideoIndex];
        // The video stream's own length stands in when the container states none: 900000 ticks of
        // 1/90000 s become 10000000 us. With a length of 0 or less, Report stays silent and
        // BeyondDuration lets every packet pass.
        if (st->duration > 0) FDurationUs = av_rescale_q(st->duration, st->time_base, TIME_BASE_Q);
    }
    FDecoded = av_frame_alloc();
    FPacket = av_packet_alloc();
    FOutPacket = av_packet_alloc();
    why = "out of memory";
    if (!FDecoded || !FPacket || !FOutPacket) return TC_SOURCE_UNREADABLE;
    why.clear();
    return TC_OK;
}

bool TMp4Converter::OpenVideoEncoder(const TConvertSettings& s, std::string& error) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return Fail(error, "libx264 is not available");
    AVStream* in = FIn->streams[FVideoIndex];
    int w = FVideoDec->width, h = FVideoDec->height;
    if (w <= 0 || h <= 0) return Fail(error, "the video stream states no frame size");
    // Each limit shrinks the other side in proportion, and the height test works on the already
    // reduced size. 1366x768 with maxWidth 1280 gives 768 * 1280 / 1366 = 719, which Even makes
    // 718. A limit of 0 or less is off, and these steps never enlarge. The 64-bit product cannot
    // overflow.
    if (s.maxWidth > 0 && w > s.maxWidth) {
        h = static_cast<int>(static_cast<int64_t>(h) * s.maxWidth / w);
        w = s.maxWidth;
    }
    if (s.maxHeight > 0 && h > s.maxHeight) {
        w = static_cast<int>(static_cast<int64_t>(w) * s.maxHeight / h);
        h = s.maxHeight;
    }
    AVCodecContext* enc = FVideo.enc = avcodec_alloc_context3(codec);
    if (!enc) return Fail(error, "out of memory");
    enc->width = Even(w);
    enc->height = Even(h);
    enc->pix_fmt = AV_PIX_FMT_YUV420P; // what every player decodes
    enc->sample_aspect_ratio = FVideoDec->sample_aspect_ratio;
    enc->colorspace = FVideoDec->colorspace;
    enc->color_primaries = FVideoDec->color_primaries;
    enc->color_trc = FVideoDec->color_trc;
    // The range tag is copied only from a source already in YUV420P; samples converted from
    // another format need not keep the source's range.
    if (FVideoDec->pix_fmt == AV_PIX_FMT_YUV420P) enc->color_range = FVideoDec->color_range;
    AVRational rate = av_guess_frame_rate(FIn, in, nullptr);
    if (rate.num > 0 && rate.den > 0 && av_q2d(rate) <= 240) {
        // A constant rate, as the source states it: one tick per frame.
        enc->framerate = rate;
        // For 30000/1001 frames per second a tick is 1001/30000 s, so successive frames get pts 0,
        // 1, 2.
        enc->time_base = av_inv_q(rate);
    } else {
        enc->framerate = AVRational{25, 1}; // only the rate control's estimate; times stay exact
        enc->time_base = in->time_base;
    }
    // MP4 keeps the codec's parameter sets in the stream header, so the flag must be set before
    // avcodec_open2, which builds them.
    if (FOut->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "preset", s.preset.c_str(), 0);
    av_dict_set_int(&opts, "crf", s.crf, 0);
    int rc = avcodec_open2(enc, codec, &opts);
    av_dict_free(&opts);
    if (rc < 0) return Fail(error, "cannot open the H.264 encoder (preset " + s.preset + ")", rc);
    FVideo.st = avformat_new_stream(FOut, nullptr);
    if (!FVideo.st) return Fail(error, "out of memory");
    FVideo.st->time_base = enc->time_base;
    FVideo.st->avg_frame_rate = enc->framerate;
    rc = avcodec_parameters_from_context(FVideo.st->codecpar, enc);
    if (rc < 0) return Fail(error, "cannot describe the video stream", rc);
    FScaled = av_frame_alloc();
    if (!FScaled) return Fail(error, "out of memory");
    FScaled->format = enc->pix_fmt;
    FScaled->width = enc->width;
    FScaled->height = enc->height;
    rc = av_frame_get_buffer(FScaled, 0);
    return rc < 0 ? Fail(error, "out of memory", rc) : true;
}

bool TMp4Converter::OpenAudioEncoder(const TConvertSettings& s, std::string& error) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return Fail(error, "the AAC encoder is not available");
    AVCodecContext* enc = FAudio.enc = avcodec_alloc_context3(codec);
    if (!enc) return Fail(error, "out of memory");
    enc->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    int rate = FAudioDec->sample_rate > 0 ? FAudioDec->sample_rate : 48000;
    if (codec->supported_samplerates) {
        bool supported = false;
        for (const int* r = codec->supported_samplerates; *r; ++r) supported = supported || *r == rate;
        // A rate the encoder lists is kept, such as 44100; one it does not list is replaced with
        // 48000 and the resampler converts.
        if (!supported) rate = 48000;
    }
    enc->sample_rate = rate;
    av_channel_layout_default(&enc->ch_layout, FAudioDec->ch_layout.nb_channels >= 2 ? 2 : 1);
    enc->bit_rate = static_cast<int64_t>(s.audioKbps) * 1000;
    enc->time_base = AVRational{1, rate};
    if (FOut->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int rc = avcodec_open2(enc, codec, nullptr);
    if (rc < 0) return Fail(error, "cannot open the AAC encoder", rc);
    FAudio.st = avformat_new_stream(FOut, nullptr);
    if (!FAudio.st) return Fail(error, "out of memory");
    FAudio.st->time_base = enc->time_base;
    rc = avcodec_parameters_from_context(FAudio.st->codecpar, enc);
    if (rc < 0) return Fail(error, "cannot describe the audio stream", rc);
    FFifo = av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, enc->frame_size * 2);
    FAudioFrame = av_frame_alloc();
    return FFifo && FAudioFrame ? true : Fail(error, "out of memory");
}

void TMp4Converter::Report(int64_t pts, const AVStream* st) {
    if (!FProgress || FDurationUs <= 0 || pts == AV_NOPTS_VALUE) return;
    int64_t us = av_rescale_q(pts, st->time_base, TIME_BASE_Q);
    // 4560000 us of 10000000 gives 45. The clamp to 99 means that 100 is not reported from here,
    // as the trailer is still to be written.
    int percent = static_cast<int>(std::clamp<int64_t>(us * 100 / FDurationUs, 0, 99));
    // Both streams report here and their packets interleave, so a lower or equal percent is passed
    // over and progress does not run backwards.
    if (percent > FLastPercent) {
        FLastPercent = percent;
        FProgress(percent);
    }
}

// Sends one frame, or null to start draining, then reads packets until the encoder has none left.
// Emptying it each time leaves room for the next frame, so EAGAIN from the send counts as a
// failure.
bool TMp4Converter::Encode(TStreamOut& out, AVFrame* frame, std::string& error) {
    int rc = avcodec_send_frame(out.enc, frame);
    if (rc < 0 && rc != AVERROR_EOF) return Fail(error, "encoding failed", rc);
    for (;;) {
        rc = avcodec_receive_packet(out.enc, FOutPacket);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) return Fail(error, "encoding failed", rc);
        // Done at write time since the muxer may change the stream's time base in
        // avformat_write_header: pts 3 at 1/25 becomes 1536 at 1/12800.
        av_packet_rescale_ts(FOutPacket, out.enc->time_base, out.st->time_base);
        FOutPacket->stream_index = out.st->index;
        Report(FOutPacket->pts, out.st);
        // Takes over the packet's data and leaves FOutPacket blank for the next round.
        rc = av_interleaved_write_frame(FOut, FOutPacket);
        if (rc < 0) return Fail(error, Stopped() ? "stopped" : "cannot write the output", rc);
    }
}

bool TMp4Converter::EncodeVideo(AVFrame* frame, std::string& error) {
    AVCodecContext* enc = FVideo.enc;
    const AVStream* in = FIn->streams[FVideoIndex];
    int64_t ts = frame->best_effort_timestamp;
    // With a 1/90000 time base, a start of 1.4 s and 25 frames per second, ts 129600 loses 126000
    // and the remaining 3600 ticks become pts 1. A frame without a timestamp takes the tick after
    // the last one.
    int64_t pts = ts == AV_NOPTS_VALUE ? FLastVideoPts + 1
                                       : av_rescale_q(ts - av_rescale_q(FStartUs, TIME_BASE_Q, in->time_base),
                                                      in->time_base, enc->time_base);
    // Two frames on one tick of the output rate: the later one is dropped, as a constant
    // rate needs.
    if (FLastVideoPts != INT64_MIN && pts <= FLastVideoPts) return true;
    FLastVideoPts = pts;
    AVFrame* send = frame;
    if (frame->format != enc->pix_fmt || frame->width != enc->width || frame->height != enc->height) {
        FScaler = sws_getCachedContext(FScaler, frame->width, frame->height,
                                       static_cast<AVPixelFormat>(frame->format), enc->width, enc->height,
                                       enc->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!FScaler) return Fail(error, "cannot convert the picture format");
        // The encoder may still hold the last picture's buffer for its lookahead; without this the
        // scaler would write over a frame not yet encoded.
        int rc = av_frame_make_writable(FScaled);
        if (rc < 0) return Fail(error, "out of memory", rc);
        sws_scale(FScaler, frame->data, frame->linesize, 0, frame->height, FScaled->data, FScaled->linesize);
        send = FScaled;
    }
    send->pts = pts;
    // The decoder leaves the source's picture type here, and libx264 would take it as an order;
    // NONE lets the encoder choose.
    send->pict_type = AV_PICTURE_TYPE_NONE;
    ++FVideoFrames;
    return Encode(FVideo, send, error);
}

bool TMp4Converter::DecodeVideo(const AVPacket* pkt, std::string& error) {
    int rc = avcodec_send_packet(FVideoDec, pkt);
    // A damaged packet is skipped, as a player would; the job fails only when no picture
    // at all comes out.
    if (rc < 0 && rc != AVERROR_INVALIDDATA && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF)
        return Fail(error, "decoding the video failed", rc);
    for (;;) {
        rc = avcodec_receive_frame(FVideoDec, FDecoded);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc == AVERROR_INVALIDDATA) continue;
        if (rc < 0) return Fail(error, "decoding the video failed", rc);
        bool ok = EncodeVideo(FDecoded, error);
        av_frame_unref(FDecoded);
        if (!ok) return false;
    }
}

// The encoder wants full frames except for the last one. With a frame_size of 1024 and 2500
// samples queued, two frames go out and 452 samples wait for the next call, or leave as a short
// last frame when flush is set.
bool TMp4Converter::EncodeAudioFromFifo(bool flush, std::string& error) {
    AVCodecContext* enc = FAudio.enc;
    while (av_audio_fifo_size(FFifo) >= enc->frame_size || (flush && av_audio_fifo_size(FFifo) > 0)) {
        const int n = std::min(av_audio_fifo_size(FFifo), enc->frame_size);
        // Drops the last buffer instead of refilling it, as the encoder may still hold it. The
        // unref also clears the fields, so they are set again for each frame.
        av_frame_unref(FAudioFrame);
        FAudioFrame->nb_samples = n;
        FAudioFrame->format = enc->sample_fmt;
        FAudioFrame->sample_rate = enc->sample_rate;
        int rc = av_channel_layout_copy(&FAudioFrame->ch_layout, &enc->ch_layout);
        if (rc >= 0) rc = av_frame_get_buffer(FAudioFrame, 0);
        if (rc < 0) return Fail(error, "out of memory", rc);
        if (av_audio_fifo_read(FFifo, reinterpret_cast<void**>(FAudioFrame->data), n) < n)
            return Fail(error, "audio buffer underrun");
        // Times come from the number of samples sent and not from the decoder, so the third frame
        // of 1024 has pts FAudioStart + 2048.
        FAudioFrame->pts = FAudioStart + FAudioSamples;
        FAudioSamples += n;
        if (!Encode(FAudio, FAudioFrame, error)) return false;
    }
    return true;
}

bool TMp4Converter::DecodeAudio(const AVPacket* pkt, std::string& error) {
    AVCodecContext* enc = FAudio.enc;
    int rc = avcodec_send_packet(FAudioDec, pkt);
    if (rc < 0 && rc != AVERROR_INVALIDDATA && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF)
        return Fail(error, "decoding the audio failed", rc);
    for (;;) {
        rc = avcodec_receive_frame(FAudioDec, FDecoded);
        if (rc == AVERROR_INVALIDDATA) continue;
        // The end of the decoder is not the end of the work: one more pass flushes the resampler
        // and the queue before returning.
        const bool drained = rc == AVERROR_EOF;
        if (rc == AVERROR(EAGAIN) || (rc < 0 && !drained)) {
            if (rc == AVERROR(EAGAIN)) return true;
            return Fail(error, "decoding the audio failed", rc);
        }
        if (!drained && !FResampler) {
            // Set up from the first frame: some decoders state their format only then.
            AVChannelLayout inLayout{};
            if (FDecoded->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
                av_channel_layout_default(&inLayout, FDecoded->ch_layout.nb_channels);
            else
                av_channel_layout_copy(&inLayout, &FDecoded->ch_layout);
            rc = swr_alloc_set_opts2(&FResampler, &enc->ch_layout, enc->sample_fmt, enc->sample_rate,
                                     &inLayout, static_cast<AVSampleFormat>(FDecoded->format),
                                     FDecoded->sample_rate, 0, nullptr);
            av_channel_layout_uninit(&inLayout);
            if (rc < 0 || (rc = swr_init(FResampler)) < 0)
                return Fail(error, "cannot resample the audio", rc);
            const AVStream* in = FIn->streams[FAudioIndex];
            int64_t ts = FDecoded->best_effort_timestamp;
            // Sound that starts 0.5 s after the container's start gets 24000 at 48000 Hz, which
            // keeps it in step with the picture; a negative start becomes 0.
            FAudioStart = ts == AV_NOPTS_VALUE
                              ? 0
                              : std::max<int64_t>(
                                    0, av_rescale_q(ts - av_rescale_q(FStartUs, TIME_BASE_Q, in->time_base),
                                                    in->time_base, enc->time_base));
        }
        if (!FResampler) return true; // drained without a single frame
        const int inSamples = drained ? 0 : FDecoded->nb_samples;
        const int maxOut = swr_get_out_samples(FResampler, inSamples);
        if (maxOut > 0) {
            uint8_t** buf = nullptr;
            rc = av_samples_alloc_array_and_samples(&buf, nullptr, enc->ch_layout.nb_channels, maxOut,
                                                    enc->sample_fmt, 0);
            if (rc < 0) return Fail(error, "out of memory", rc);
            int got = swr_convert(FResampler, buf, maxOut,
                                  drained ? nullptr : const_cast<const uint8_t**>(FDecoded->extended_data),
                                  inSamples);
            if (got > 0) av_audio_fifo_write(FFifo, reinterpret_cast<void**>(buf), got);
            // All planes are one allocation that starts at buf[0]; the pointer array is a second
            // one and must be freed after it.
            av_freep(&buf[0]);
            av_freep(&buf);
            if (got < 0) return Fail(error, "cannot resample the audio", got);
        }
        av_frame_unref(FDecoded);
        if (!EncodeAudioFromFifo(drained, error)) return false;
        if (drained) return true;
    }
}

bool TMp4Converter::BeyondDuration(const AVPacket* pkt) const {
    if (FDurationUs <= 0) return false; // no stated length: the helper's deadline bounds it
    if (pkt->stream_index != FVideoIndex && pkt->stream_index != FAudioIndex) return false;
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (ts == AV_NOPTS_VALUE) return false;
    const int64_t us = av_rescale_q(ts, FIn->streams[pkt->stream_index]->time_base, TIME_BASE_Q) - FStartUs;
    return us > FDurationUs + DurationMarginUs(FDurationUs);
}

bool TMp4Converter::Convert(const std::string& outPath, const TConvertSettings& settings,
                            const std::function<void(int)>& progress, std::string& error) {
    FProgress = progress;
    int rc = avformat_alloc_output_context2(&FOut, nullptr, "mp4", outPath.c_str());
    if (rc < 0 || !FOut) return Fail(error, "cannot set up the MP4 writer", rc);
    FOut->interrupt_callback = {&TMp4Converter::Interrupt, this};
    if (!OpenVideoEncoder(settings, error)) return false;
    if (FAudioIndex >= 0 && !OpenAudioEncoder(settings, error)) return false;
    // The file is created after the encoders are open, so a setting they refuse leaves no empty
    // output behind.
    rc = avio_open2(&FOut->pb, outPath.c_str(), AVIO_FLAG_WRITE, &FOut->interrupt_callback, nullptr);
    if (rc < 0) return Fail(error, "cannot create " + outPath, rc);
    AVDictionary* opts = nullptr;
    // The index goes to the front at the end, so that players start at once.
    av_dict_set(&opts, "movflags", "+faststart", 0);
    rc = avformat_write_header(FOut, &opts);
    av_dict_free(&opts);
    if (rc < 0) return Fail(error, "cannot write the MP4 header", rc);

    for (;;) {
        if (Stopped()) return Fail(error, "stopped");
        rc = av_read_frame(FIn, FPacket);
        if (rc == AVERROR_EOF) break;
        // An interrupted read comes back as an ordinary error, so the flag is asked again to
        // report "stopped".
        if (rc < 0) return Fail(error, Stopped() ? "stopped" : "cannot read " + FSource, rc);
        if (BeyondDuration(FPacket)) {
            av_packet_unref(FPacket);
            return Fail(error, "the source runs past its stated duration of " +
                                   std::to_string(FDurationUs / 1000) + " ms");
        }
        bool ok = true;
        if (FPacket->stream_index == FVideoIndex)
            ok = DecodeVideo(FPacket, error);
        else if (FPacket->stream_index == FAudioIndex)
            ok = DecodeAudio(FPacket, error);
        av_packet_unref(FPacket);
        if (!ok) return false;
    }
    // The decoders are drained before the encoders, because their last frames still have to be
    // encoded and an encoder takes no frame after its null.
    if (!DecodeVideo(nullptr, error)) return false;
    if (FAudioIndex >= 0 && !DecodeAudio(nullptr, error)) return false;
    if (FVideoFrames == 0) return Fail(error, "no picture could be decoded from " + FSource);
    if (!Encode(FVideo, nullptr, error)) return false;
    if (FAudioIndex >= 0 && !Encode(FAudio, nullptr, error)) return false;
    if (Stopped()) return Fail(error, "stopped");
    rc = av_write_trailer(FOut);
    if (rc < 0) return Fail(error, Stopped() ? "stopped" : "cannot finish the MP4 index", rc);
    // Closing writes out what is still buffered, so a full disk can show up only here.
    rc = avio_closep(&FOut->pb);
    if (rc < 0) return Fail(error, "cannot close " + outPath, rc);
    return true;
}

} // namespace transcode
