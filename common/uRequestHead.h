#pragma once
// A request head read from a peer's bytes: the request line and the header lines, bounded,
// with what frames the body and whether the connection stays open; and the dropping of a
// chunked body. Strict where the framing is concerned (a head read one way here and another
// way by a proxy in front would let a second request through hidden in the first).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/uHttpServer.h"

namespace kastrel {

enum class THeadStatus {
    Incomplete,   // no end of the head yet, and it fits
    Whole,        // head filled in; used: its length with the blank line
    Bad,          // not a request head we take: 400
    UriTooLong,   // the request line alone exceeds the bound: 414
    HeadTooLarge, // the header lines do: 431
};

struct TRequestHead {
    std::string method;
    std::string target; // as sent: path and query
    int minor = 1;      // HTTP/1.minor
    THttpPairs headers; // in their order
    bool keepAlive = true;
    bool chunked = false;
    std::uint64_t contentLength = 0;
    bool expectContinue = false;
};

// data: the bytes from the start of the head on (blank lines before a request are skipped and
// counted in used); limit: the most bytes a head may take.
THeadStatus ParseRequestHead(std::string_view data, std::size_t limit, TRequestHead& head, std::size_t& used);

// Whether the bytes of data after its first scanned ones may have ended the head (a blank line)
// or its request line (judged as soon as it is in): the only times a head that trickles in
// needs parsing again. Parsed again at every line, a head would cost the square of its length.
bool HeadMayBeWhole(std::string_view data, std::size_t scanned);

// Drops a chunked body as it arrives, chunk sizes, extensions and trailers included.
class TChunkedSkipper {
public:
    // The bytes of data that belong to the body (all of them until it ends).
    std::size_t Feed(std::string_view data);
    bool Done() const { return FState == TState::Done; }
    bool Bad() const { return FState == TState::Bad; }
    std::uint64_t Taken() const { return FTaken; }

private:
    enum class TState {
        Size,
        Extension,
        SizeEnd,
        Data,
        DataCr,
        DataLf,
        TrailerStart,
        Trailer,
        LastLf,
        Done,
        Bad
    };
    TState FState = TState::Size;
    std::uint64_t FLeft = 0;
    unsigned FDigits = 0;
    std::size_t FLine = 0; // bytes of the current size or trailer line
    std::uint64_t FTaken = 0;
};

} // namespace kastrel
