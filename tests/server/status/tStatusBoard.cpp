// What the status board keeps: bytes per minute, the rate of each connection, the capped
// lists, the hour's refusals; and the JSON text every peer-sent string goes through.
#include <gtest/gtest.h>

#include "server/status/uJsonText.h"
#include "server/status/uStatusBoard.h"

using namespace kastrel::server;

namespace {

TConnectionRow Row(std::uint64_t id, std::uint64_t total) {
    TConnectionRow r;
    r.id = id;
    r.totalBytes = total;
    return r;
}

TEST(StatusBoard, BytesPerMinuteAndConnectionRates) {
    TStatusBoard board([] { return std::int64_t{6000}; });
    const std::int64_t t0 = 100 * 60000; // minute 100
    board.Sample(t0, 1000, {Row(1, 0), Row(2, 0)});
    board.Sample(t0 + 1000, 3000, {Row(1, 2000), Row(2, 0)});
    board.Sample(t0 + 2000, 5000, {Row(1, 4000)});  // connection 2 ended
    board.Sample(t0 + 61000, 9000, {Row(1, 8000)}); // the next minute
    std::int64_t first = 0;
    std::vector<std::uint64_t> m = board.Minutes(first);
    ASSERT_EQ(m.size(), 60u);
    EXPECT_EQ(first, (101 - 59) * 60);
    EXPECT_EQ(m[58], 4000u); // bytes before the first sample are not this minute's
    EXPECT_EQ(m[59], 4000u);
    auto rates = board.Rates();
    ASSERT_EQ(rates.size(), 1u);
    EXPECT_EQ(rates[0].id, 1u);
    EXPECT_NEAR(rates[0].bytesPerSecond, 8000.0 * 1000 / 61000, 0.01);
    // An hour later the old minutes are gone.
    board.Sample(t0 + 3600 * 1000 + 61000, 9000, {});
    m = board.Minutes(first);
    EXPECT_EQ(std::count(m.begin(), m.end(), 0u), 60);
    EXPECT_TRUE(board.Rates().empty());
}

TEST(StatusBoard, ListsAreCappedNewestFirstAndRefusalsLastAnHour) {
    std::int64_t now = 10000;
    TStatusBoard board([&] { return now; });
    for (int i = 0; i < 150; ++i) board.FileDelivered({"s", "f" + std::to_string(i), 1, now});
    auto files = board.Files();
    ASSERT_EQ(files.size(), TStatusBoard::FILES_KEPT);
    EXPECT_EQ(files.front().path, "f149");
    board.ConnectionEnded({"s", "D:\\CW0", 0, 0, 0, now}); // delivered nothing: no folder
    for (int i = 0; i < 60; ++i)
        board.ConnectionEnded({"s", "D:\\CW" + std::to_string(i + 1), 1, 10, 0, now});
    EXPECT_EQ(board.Folders().size(), TStatusBoard::FOLDERS_KEPT);
    EXPECT_EQ(board.Folders().front().folder, "D:\\CW60");

    board.Refused(ERecvRefusal::NotAllowed, "10.9.9.9:1", "10.9.9.9");
    now += 1800;
    board.Refused(ERecvRefusal::Path, "10.1.1.1:2", "D:\\..\\x");
    board.HttpRefused("10.9.9.9", "/status");
    EXPECT_EQ(board.RefusalsByReason(),
              (std::map<std::string, std::uint64_t>{{"http", 1}, {"not_allowed", 1}, {"path", 1}}));
    now += 1801; // the first is more than an hour old
    EXPECT_EQ(board.RefusalsByReason(), (std::map<std::string, std::uint64_t>{{"http", 1}, {"path", 1}}));
    EXPECT_EQ(board.Refusals().front().reason, "http");
}

TEST(StatusBoard, AJobOverSeveralConnectionsIsOneDeliveredFolder) {
    TStatusBoard board([] { return std::int64_t{300}; });
    // One job's connections: one address, begun together, folders of one course.
    board.ConnectionEnded({"10.0.0.5:4001", "D:\\S\\CW1", 2, 20, 100, 103});
    board.ConnectionEnded({"10.0.0.5:4002", "D:\\S\\CW1\\a", 3, 30, 100, 101});
    board.ConnectionEnded({"10.0.0.5:4003", "D:\\S\\CW1", 1, 10, 101, 104});
    // Not the same delivery: another sender, another course beside it, a later job.
    board.ConnectionEnded({"10.0.0.6:4001", "D:\\S\\CW1", 1, 1, 100, 102});
    board.ConnectionEnded({"10.0.0.5:4004", "D:\\S\\CW10", 1, 1, 100, 102});
    board.ConnectionEnded({"10.0.0.5:4005", "D:\\S\\CW1", 1, 1, 200, 201});
    auto folders = board.Folders();
    ASSERT_EQ(folders.size(), 4u);
    const TEndedConnection& job = folders.back();
    EXPECT_EQ(job.folder, "D:\\S\\CW1");
    EXPECT_EQ(job.files, 6u);
    EXPECT_EQ(job.bytes, 60u);
    EXPECT_EQ(job.began, 100);
    EXPECT_EQ(job.ended, 104);
}

TEST(JsonText, StringsStayValidWhateverThePeerSent) {
    struct {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"D:\\CW1\\\"x\"", "\"D:\\\\CW1\\\\\\\"x\\\"\""},
        {"tab\tnl\n\x01", "\"tab\\u0009nl\\u000a\\u0001\""},
        {"讲义", "\"讲义\""},
        {"bad\xff\xc3(", "\"bad\\ufffd\\ufffd(\""},    // no UTF-8: replaced byte by byte
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""}, // an encoded surrogate is no character
        {"</script>", "\"\\u003c/script>\""},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
    TJsonText j;
    j.Object()
        .Field("a", std::uint64_t{1})
        .Key("b")
        .Array()
        .Num(-2)
        .Str("x")
        .Object()
        .End()
        .End()
        .Field("c", true);
    j.End();
    EXPECT_EQ(j.Text(), "{\"a\":1,\"b\":[-2,\"x\",{}],\"c\":true}");
}

} // namespace
