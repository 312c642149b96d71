#pragma once
// Answering a GET or HEAD with a file as static web servers do, so that browsers and
// download managers resume and revalidate: validators on every answer (ETag from the
// modification time and size, Last-Modified), conditional requests, ranges and If-Range.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/uHttpServer.h"

namespace kastrel {

// Ranges one request may ask for; a longer list gets the whole file.
constexpr std::size_t kMaxRanges = 32;

// Answers with the file at path:
//  - If-Match / If-Unmodified-Since that fail: 412; If-None-Match that matches, or, without
//    it, an If-Modified-Since equal to the file's time: 304;
//  - "Range: bytes=" (unless an If-Range names another version): 206 with Content-Range for
//    one range, multipart/byteranges for several, 416 when none can be served; a list that is
//    not understood, longer than kMaxRanges or adding up to more than the file is ignored;
//  - else 200 with all of it. HEAD gets the same headers without the body.
// False, with nothing set, when path is not a regular file that can be opened for reading.
bool ServeFile(const THttpRequest& request, const std::string& path, const std::string& contentType,
               THttpResponse& response);

// The same with a file already open for reading; fd is the response's (or closed) either way.
bool ServeOpenFile(const THttpRequest& request, int fd, const std::string& contentType,
                   THttpResponse& response);

// The size and modification time (seconds) of a regular file just opened and looked at.
struct TFileStamp {
    std::uint64_t size = 0;
    std::time_t modified = 0;
};
// The same with a regular file whose stamp the caller has just taken: no second look.
bool ServeOpenFile(const THttpRequest& request, int fd, TFileStamp stamp, const std::string& contentType,
                   THttpResponse& response);

// Reads until length bytes are in or the file ends or fails: the bytes read.
std::uint64_t ReadFilePiece(int fd, char* to, std::uint64_t length, std::uint64_t offset);

// "Sun, 06 Nov 1994 08:49:37 GMT"; the parse also takes the two older forms of HTTP dates,
// and gives false for anything else.
std::string HttpDate(std::time_t t);
bool ParseHttpDate(const std::string& text, std::time_t& t);

struct TByteRange {
    std::uint64_t first = 0, last = 0; // inclusive
};
enum class TRangeAsk { Whole, Ranges, Unsatisfiable };
// The ranges of a Range header for a file of size bytes, in the order asked.
TRangeAsk ParseRanges(const std::string& header, std::uint64_t size, std::vector<TByteRange>& ranges);

} // namespace kastrel
