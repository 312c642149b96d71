#pragma once
// How every video from outside is opened, by Framelift and the transcoder alike: only the
// containers a recording or a course video comes in, only plain files, and pictures no
// larger than a bound. Playlists, concat lists and every network protocol are refused, so a
// file's contents can never make the demuxer read another file or reach the network.
#include <cstdint>
#include <string>

struct AVFormatContext;
struct AVDictionary;

namespace kastrel::media {

// The demuxers a source may be read with, in the demuxers' own names.
inline constexpr const char* SOURCE_FORMATS = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpegts,flv,asf";
// The one protocol any open, nested ones included, may use.
inline constexpr const char* SOURCE_PROTOCOLS = "file";
// The largest picture decoded by default: 8192 x 4320.
inline constexpr int64_t DEFAULT_MAX_SOURCE_PIXELS = int64_t{8192} * 4320;
// More streams than a recording has are a hostile file's way to make the probe work.
inline constexpr int MAX_SOURCE_STREAMS = 32;

// Opens path (a local file name) into *ctx, which may hold a context allocated beforehand
// (for an interrupt callback). 0 on success; otherwise a negative FFmpeg error code, *ctx is
// freed and why names the reason: the container's name when it is not one of
// SOURCE_FORMATS, or the error.
int OpenMediaSource(AVFormatContext** ctx, const std::string& path, std::string& why);

// Reads the stream information with decoders that refuse pictures above maxPixels, then
// checks every video stream's stated size against it. 0, or a negative code with why set.
int ProbeMediaSource(AVFormatContext* ctx, int64_t maxPixels, std::string& why);

// Whether a picture of width x height is within maxPixels (maxPixels < 1: the default).
bool PictureSizeAllowed(int64_t width, int64_t height, int64_t maxPixels);

} // namespace kastrel::media
