// Reading request heads and dropping chunked bodies from peer bytes, whole or a byte at a time.
#include "common/uRequestHead.h"

#include <gtest/gtest.h>

using namespace kastrel;

namespace {

const char* Name(THeadStatus s) {
    switch (s) {
    case THeadStatus::Incomplete:
        return "Incomplete";
    case THeadStatus::Whole:
        return "Whole";
    case THeadStatus::Bad:
        return "Bad";
    case THeadStatus::UriTooLong:
        return "UriTooLong";
    case THeadStatus::HeadTooLarge:
        return "HeadTooLarge";
    }
    return "?";
}

} // namespace

TEST(RequestHead, ReadsWhatFramesTheRequestAndRefusesWhatCannotBeFramed) {
    struct {
        std::string bytes;
        THeadStatus status;
        bool keepAlive = true;
        std::uint64_t length = 0;
        bool chunked = false;
    } cases[] = {
        {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", THeadStatus::Whole},
        {"\r\n\r\nGET /a HTTP/1.1\nHost: x\n\n", THeadStatus::Whole}, // blank lines before, bare LF
        {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: TE, close\r\n\r\n", THeadStatus::Whole, false},
        {"GET /a HTTP/1.0\r\n\r\n", THeadStatus::Whole, false},
        {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", THeadStatus::Whole, true},
        {"GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\nContent-Length: 12\r\n\r\n", THeadStatus::Whole,
         true, 12},
        {"GET /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", THeadStatus::Whole, true,
         0, true},
        {"GET /a HTTP/1.1\r\nHost: x\r\n", THeadStatus::Incomplete},
        {"GET /a HT", THeadStatus::Incomplete},
        {"", THeadStatus::Incomplete},
        // Junk is known before its end comes.
        {"\x16\x03\x01\x02", THeadStatus::Bad},
        {"GET  /a HTTP/1.1\r\nHost: x\r\n\r\n", THeadStatus::Bad},
        {"GET /a HTTP/2.0\r\nHost: x\r\n\r\n", THeadStatus::Bad},
        {"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", THeadStatus::Bad},
        {"GET /a HTTP/1.1\r\n\r\n", THeadStatus::Bad}, // no Host
        {"GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", THeadStatus::Bad},
        {"GET /a HTTP/1.1\r\nHost: x\r\nX : 1\r\n\r\n", THeadStatus::Bad},
        {"GET /a HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", THeadStatus::Bad},
        {"GET /a HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", THeadStatus::Bad},
        {std::string("GET /a HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n", 36), THeadStatus::Bad},
        // Two framings, or one that cannot be read, would let a second request hide in the first.
        {"GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", THeadStatus::Bad},
        {"GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
         THeadStatus::Bad},
        {"GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", THeadStatus::Bad},
        {"GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n", THeadStatus::Bad},
        {"GET /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", THeadStatus::Bad},
        {"GET /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", THeadStatus::Bad},
        // The bound: the request line alone, or with its headers.
        {"GET /" + std::string(200, 'a'), THeadStatus::UriTooLong},
        {"GET /" + std::string(200, 'a') + " HTTP/1.1\r\n", THeadStatus::UriTooLong},
        {"GET /a HTTP/1.1\r\nHost: x\r\nX: " + std::string(200, 'a'), THeadStatus::HeadTooLarge},
        {"GET /a HTTP/1.1\r\nHost: x\r\nX: " + std::string(200, 'a') + "\r\n\r\n", THeadStatus::HeadTooLarge},
    };
    for (const auto& c : cases) {
        TRequestHead head;
        std::size_t used = 0;
        THeadStatus got = ParseRequestHead(c.bytes, 128, head, used);
        EXPECT_STREQ(Name(got), Name(c.status)) << c.bytes;
        if (got != THeadStatus::Whole) continue;
        EXPECT_EQ(used, c.bytes.size()) << c.bytes;
        EXPECT_EQ(head.method, "GET") << c.bytes;
        EXPECT_EQ(head.keepAlive, c.keepAlive) << c.bytes;
        EXPECT_EQ(head.contentLength, c.length) << c.bytes;
        EXPECT_EQ(head.chunked, c.chunked) << c.bytes;
    }
    // A head followed by the next request: only the head is used, headers kept in order.
    TRequestHead head;
    std::size_t used = 0;
    const std::string two = "GET /a?b=1 HTTP/1.1\r\nHost: x\r\nRange:  bytes=0-1 \r\n\r\nGET /b HTTP/1.1\r\n";
    ASSERT_EQ(ParseRequestHead(two, 64, head, used), THeadStatus::Whole);
    EXPECT_EQ(two.substr(used), "GET /b HTTP/1.1\r\n");
    EXPECT_EQ(head.target, "/a?b=1");
    THttpPairs want = {{"Host", "x"}, {"Range", "bytes=0-1"}};
    EXPECT_EQ(head.headers, want);
}

// A head that trickles in line by line is looked at again only when it may be whole or its
// request line has just ended: a header line ending alone is no reason to parse it again.
TEST(RequestHead, ATricklingHeadIsParsedAgainOnlyWhenItMayBeWhole) {
    const std::string line = "GET /a HTTP/1.1\r\n";
    const struct {
        std::string before, added;
        bool again;
    } cases[] = {
        {"GET /a HT", "TP/1.1\r\n", true},                 // the request line ended
        {"", "GET /a HTTP/1.1\r\n", true},                 // all of it at once
        {line, "Host: x\r\n", false},                      // one more header line
        {line + "Host: x\r\n", "a: b\r\nc: d\r\n", false}, // two more
        {line + "Host: x\r\n", "\r\n", true},              // the blank line
        {line + "Host: x\r", "\n\r\n", true},              // split inside the line ending
        {line + "Host: x\r\n\r", "\n", true},              // split inside the blank line
        {line + "Host: x\n", "\n", true},                  // bare line feeds
        {line + "Host: x", "y", false},                    // a header line still coming
    };
    for (const auto& c : cases)
        EXPECT_EQ(HeadMayBeWhole(c.before + c.added, c.before.size()), c.again)
            << "after " << ::testing::PrintToString(c.before) << " came "
            << ::testing::PrintToString(c.added);
}

TEST(ChunkedSkipper, DropsWholeBodiesHoweverTheyArriveAndStopsAtTheirEnd) {
    struct {
        std::string body;
        bool done, bad;
        std::uint64_t taken;
    } cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", true, false, 5},
        {"5;name=v\r\nhello\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", true, false, 15},
        {"5\nhello\n0\n\n", true, false, 5},
        {"5\r\nhello", false, false, 5},
        {"5\r\nhelloX\r\n", false, true, 5},
        {"\r\n", false, true, 0},
        {"g\r\n", false, true, 0},
        {"1000000000000000\r\n", false, true, 0}, // past what a size can hold
        {"0;" + std::string(5000, 'x') + "\r\n\r\n", false, true, 0},
    };
    const std::string next = "GET /next HTTP/1.1\r\n";
    for (const auto& c : cases) {
        for (bool bytewise : {false, true}) {
            TChunkedSkipper whole;
            std::string data = c.body + (c.done ? next : "");
            std::size_t used = 0;
            if (bytewise) {
                for (std::size_t i = 0; i < data.size() && !whole.Done() && !whole.Bad(); ++i)
                    used += whole.Feed(std::string_view(data).substr(i, 1));
            } else {
                used = whole.Feed(data);
            }
            EXPECT_EQ(whole.Done(), c.done) << c.body << bytewise;
            EXPECT_EQ(whole.Bad(), c.bad) << c.body << bytewise;
            EXPECT_EQ(whole.Taken(), c.taken) << c.body << bytewise;
            if (c.done) {
                EXPECT_EQ(data.substr(used), next) << c.body << bytewise;
            }
        }
    }
}
