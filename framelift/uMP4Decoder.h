#pragma once
// The working state of one still-frame export.
#include "common/media/uMediaSource.h"

#include <cstdint>
#include <string>

struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace framelift {

// One object per call, destroyed before the call returns: the destructor frees whatever
// the call still holds, on every path, so nothing outlives the call and overlapping calls
// share nothing.
class CMP4Decoder {
public:
    static constexpr int kTargetWidth = 136;
    static constexpr int kTargetHeight = 86;

    // maxPixels: the largest picture decoded; a larger one fails the call before decoding.
    CMP4Decoder(std::string inputPath, std::string outputPath,
                int64_t maxPixels = kastrel::media::DEFAULT_MAX_SOURCE_PIXELS);
    virtual ~CMP4Decoder();
    CMP4Decoder(const CMP4Decoder&) = delete;
    CMP4Decoder& operator=(const CMP4Decoder&) = delete;

    // The decoded and converted pictures and the packet; false when memory is short.
    bool Allocate();

    // Opens the video, reports its frame size and saves its first picture from about ten
    // seconds in (from the start for videos of ten seconds or less). width and height are
    // set to 0 first and to the stream's size once it is found. False on any failure before
    // the stream could be read; a stream that gives no picture is still a success.
    bool Decode(int32_t& width, int32_t& height);

    // The container's duration in whole milliseconds; valid after a successful Decode.
    int64_t DurationMs() const { return FDurationUs / 1000; }
    // Why Decode failed, for a log line.
    const std::string& Why() const { return FWhy; }

private:
    bool OpenInput();
    bool OpenDecoder(int32_t& width, int32_t& height);
    void SeekToTenSeconds();
    void ReadFirstPicture();
    bool ReceivePicture();
    void SavePicture();
    void CloseMedia();

    std::string FInputPath;
    std::string FOutputPath;
    int FTargetWidth = kTargetWidth;
    int FTargetHeight = kTargetHeight;
    const AVCodec* FDecoder = nullptr;
    int FStreamIndex = -1;
    int64_t FDurationUs = 0;
    int64_t FMaxPixels;
    std::string FWhy;

    AVFormatContext* FFormatCtx = nullptr;
    AVCodecContext* FCodecCtx = nullptr;
    AVPacket* FPacket = nullptr;
    AVFrame* FDecoded = nullptr;
    // Owns the pixel buffer: 136 x 86 BGR24, rows top to bottom.
    AVFrame* FConverted = nullptr;
    SwsContext* FScaler = nullptr;
};

} // namespace framelift
