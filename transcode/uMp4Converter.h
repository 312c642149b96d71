#pragma once
// The working state of one conversion: demuxer and decoders of the source, scaler and
// resampler, the two encoders and the MP4 muxer. Open runs on the caller's thread so that a
// bad source is refused at once; Convert runs on the job's thread. The destructor frees
// whatever is still held, on every path.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

struct AVAudioFifo;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwrContext;
struct SwsContext;

namespace transcode {

struct TConvertSettings {
    std::string preset = "veryfast";
    int crf = 23;
    int audioKbps = 128;
    int maxWidth = 1920; // 0: no limit
    int maxHeight = 1080;
    int64_t maxSourcePixels = 0; // < 1: the default of uMediaSource.h
};

// How far past its stated duration a source may run before the conversion is stopped:
// rounding of the container's figures, never a second copy of the video.
inline int64_t DurationMarginUs(int64_t durationUs) {
    return 2'000'000 + durationUs / 100;
}

class TMp4Converter {
public:
    // stop is read between packets and by the I/O interrupt, so a stop ends blocking reads
    // and writes too.
    explicit TMp4Converter(const std::atomic<bool>& stop);
    ~TMp4Converter();
    TMp4Converter(const TMp4Converter&) = delete;
    TMp4Converter& operator=(const TMp4Converter&) = delete;

    // Opens the source and its decoders, refusing pictures above maxPixels (< 1: the
    // default); TC_OK or the refusal code of uTransCode.h with why set.
    int Open(const std::string& source, int64_t maxPixels, std::string& why);

    // Writes the whole MP4 to outPath. progress receives 0..99 as output time advances.
    // false with error set on failure (a stop is a failure too); outPath may then hold a
    // partial file, which the caller removes.
    bool Convert(const std::string& outPath, const TConvertSettings& settings,
                 const std::function<void(int)>& progress, std::string& error);

private:
    struct TStreamOut {
        AVCodecContext* enc = nullptr;
        AVStream* st = nullptr;
    };
    bool OpenVideoEncoder(const TConvertSettings& s, std::string& error);
    bool OpenAudioEncoder(const TConvertSettings& s, std::string& error);
    bool DecodeVideo(const AVPacket* pkt, std::string& error);
    bool DecodeAudio(const AVPacket* pkt, std::string& error);
    bool EncodeVideo(AVFrame* frame, std::string& error);
    bool EncodeAudioFromFifo(bool flush, std::string& error);
    bool Encode(TStreamOut& out, AVFrame* frame, std::string& error);
    void Report(int64_t pts, const AVStream* st);
    // A packet of a converted stream later than the stated duration and its margin.
    bool BeyondDuration(const AVPacket* pkt) const;
    bool Stopped() const { return FStop.load(); }
    static int Interrupt(void* self);

    const std::atomic<bool>& FStop;
    std::string FSource;
    AVFormatContext* FIn = nullptr;
    int FVideoIndex = -1;
    int FAudioIndex = -1;
    AVCodecContext* FVideoDec = nullptr;
    AVCodecContext* FAudioDec = nullptr;
    int64_t FDurationUs = 0;
    int64_t FStartUs = 0;

    AVFormatContext* FOut = nullptr;
    TStreamOut FVideo, FAudio;
    SwsContext* FScaler = nullptr;
    SwrContext* FResampler = nullptr;
    AVAudioFifo* FFifo = nullptr;
    AVFrame* FDecoded = nullptr;
    AVFrame* FScaled = nullptr;
    AVFrame* FAudioFrame = nullptr;
    AVPacket* FPacket = nullptr;
    AVPacket* FOutPacket = nullptr;
    int64_t FLastVideoPts = INT64_MIN;
    int64_t FAudioSamples = 0; // samples sent to the audio encoder, its next pts
    int64_t FAudioStart = INT64_MIN;
    int64_t FVideoFrames = 0;
    std::function<void(int)> FProgress;
    int FLastPercent = -1;
};

} // namespace transcode
