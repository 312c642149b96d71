// One target file named by two connections: a resumed job reconnects while the cut
// connection's last data is still on its way to the file.
#include "tests/transfer/recv/uRecvTestKit.h"

using namespace kastrel;
using namespace kastrel::testkit;

namespace {

class RecvSharedFile : public RecvFixture {};

const std::string END_REPLY = Bytes({2, 5, 0, 0, 0});
const std::string PATH = "D:\\resume\\lecture.bin";

std::string Source(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

std::string Blocks(const std::string& content, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t pos = from; pos < to; pos += wire::CLIENT_BLOCK) {
        std::size_t n = std::min(wire::CLIENT_BLOCK, to - pos);
        out += wire::EncodeDataHead(PATH, n) + content.substr(pos, n);
    }
    return out;
}

std::int64_t SizeOf(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? -1 : static_cast<std::int64_t>(n);
}

} // namespace

// The cut connection still holds data for the file when the new one asks for its size: the
// answer waits for that data, and the resumed data lands right after it.
TEST_F(RecvSharedFile, CompareOnAFileAnotherConnectionWritesWaitsForItsData) {
    TTraceLog trace;
    int port = StartEngine(4);
    const std::string src = Source(40 * wire::CLIENT_BLOCK + 123);
    const std::size_t first = 10 * wire::CLIENT_BLOCK, cut = 25 * wire::CLIENT_BLOCK + 77;

    auto cutConn = std::make_unique<TPeer>(port);
    cutConn->Send(wire::EncodeStartWrite(PATH, 0, true) + Blocks(src, 0, first));
    // Half of the next packet: the old connection is in the middle of its data.
    std::string rest = Blocks(src, first, cut);
    cutConn->Send(rest.substr(0, 100));
    ASSERT_TRUE(WaitFor([&] { return SizeOf(Stored("D/resume/lecture.bin")) == std::int64_t(first); }));

    TPeer resumed(port);
    resumed.Send(wire::EncodeCompare(PATH));
    // The compare has reached the server before the rest of the old connection's data.
    ASSERT_TRUE(WaitFor([&] { return trace.Has("Receptra:3>>>>>>>>>>>>>>>>>"); }));
    cutConn->Send(rest.substr(100));
    ::shutdown(cutConn->Fd(), SHUT_WR); // everything it sent still reaches the server

    std::string reply = resumed.Reply(13);
    ASSERT_EQ(reply.size(), 13u);
    std::int64_t held = wire::GetInt64(reinterpret_cast<const unsigned char*>(reply.data()) + 5);
    EXPECT_EQ(held, std::int64_t(cut));
    // Whatever the answer, the cut connection is gone with all its data before the resumed start.
    ASSERT_TRUE(cutConn->ClosedByServer());
    ASSERT_TRUE(WaitFor([&] { return SizeOf(Stored("D/resume/lecture.bin")) == std::int64_t(cut); }));
    resumed.Send(wire::EncodeStartWrite(PATH, held, true) +
                 Blocks(src, static_cast<std::size_t>(held), src.size()) + wire::EncodeEndWrite());
    ASSERT_EQ(resumed.Reply(5), END_REPLY);
    EXPECT_TRUE(ReadAll(Stored("D/resume/lecture.bin")) == src);
}

// A connection that keeps the file open does not make another wait for ever: past the bound
// the other is closed with a line naming the file, and nothing of the file changes. The
// holder's own compare is answered at once.
TEST_F(RecvSharedFile, FileHeldPastTheBoundClosesTheOtherConnection) {
    server::TRecvTiming t = FastTiming();
    t.busyFileWaitMs = 300;
    int port = StartEngine(4, t);
    TPeer holder(port);
    holder.Send(wire::EncodeStartWrite(PATH, 0, true) + wire::EncodeDataHead(PATH, 3) + "abc");
    holder.Send(wire::EncodeCompare(PATH));
    ASSERT_EQ(holder.Reply(13), wire::EncodeCompareReply(3));

    for (const std::string& packet : {wire::EncodeCompare(PATH), wire::EncodeStartWrite(PATH, 0, true)}) {
        TPeer other(port);
        other.Send(packet);
        EXPECT_TRUE(other.ClosedByServer());
        EXPECT_EQ(ReadAll(Stored("D/resume/lecture.bin")), "abc");
    }
    EXPECT_TRUE(LogContains("is being written by another connection"));

    holder.Send(wire::EncodeEndWrite());
    ASSERT_EQ(holder.Reply(5), END_REPLY);
    TPeer later(port);
    later.Send(wire::EncodeCompare(PATH));
    EXPECT_EQ(later.Reply(13), wire::EncodeCompareReply(3));
}
