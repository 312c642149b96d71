// What the receiving engine counts and reports for the status page: the counters, the live
// rows of the connections, the delivered files, the ended connections and the refusals.
#include "tests/transfer/recv/uRecvTestKit.h"
#include "transfer/recv/uRecvStats.h"

using namespace kastrel;
using namespace kastrel::testkit;

namespace {

// The shared folder is found by whole path components and does not depend on the order of the
// arguments. Paths under one drive or one root still share "D:" or "/", while two bare names or
// two drives share nothing and give an empty string.
TEST(CommonFolder, IsTheDeepestFolderHoldingBoth) {
    struct {
        const char *a, *b, *folder;
    } cases[] = {
        {"D:\\CW1\\a", "D:\\CW1\\a", "D:\\CW1\\a"},
        {"D:\\CW1\\a", "D:\\CW1\\y.bin", "D:\\CW1"},
        {"D:\\CW1", "D:\\CW1\\b\\z.bin", "D:\\CW1"}, // a folder and a file inside it
        {"D:\\CW1\\b\\z.bin", "D:\\CW1", "D:\\CW1"},
        {"D:\\CW1", "D:\\CW12\\z.bin", "D:"}, // a name that only begins alike is another folder
        {"/srv/7/CW1", "/srv/7/CW1/x", "/srv/7/CW1"},
        {"/x", "/y", "/"},
        {"x.bin", "y.bin", ""},
        {"D:\\CW1", "E:\\CW1\\x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(server::CommonFolder(c.a, c.b), c.folder) << c.a << " + " << c.b;
    // FolderOf drops the last component. A file directly under the root keeps the slash as its
    // folder, and a bare name has no folder at all.
    EXPECT_EQ(server::FolderOf("D:\\CW1\\x.bin"), "D:\\CW1");
    EXPECT_EQ(server::FolderOf("/x.bin"), "/");
    EXPECT_EQ(server::FolderOf("x.bin"), "");
}

// Keeps a copy of each event under one mutex, because the engine reports while the test thread is
// reading. Tests read the public vectors through Get, never directly, while an engine is running.
class TRecorder : public server::IRecvEvents {
public:
    void FileDelivered(const server::TDeliveredFile& f) override {
        std::lock_guard<std::mutex> lk(FLock);
        files.push_back(f);
    }
    void ConnectionEnded(const server::TEndedConnection& c) override {
        std::lock_guard<std::mutex> lk(FLock);
        ended.push_back(c);
    }
    void Refused(server::ERecvRefusal reason, const std::string& sender, const std::string& detail) override {
        std::lock_guard<std::mutex> lk(FLock);
        refused.push_back(std::string(server::RefusalName(reason)) + " " +
                          sender.substr(0, sender.find(':')) + " " + detail);
    }
    // Takes a pointer to one of the vectors and returns it by value; the copy is made before the
    // lock is released, so later events cannot change it.
    template <typename T> T Get(T TRecorder::*what) const {
        std::lock_guard<std::mutex> lk(FLock);
        return this->*what;
    }
    std::vector<server::TDeliveredFile> files;
    std::vector<server::TEndedConnection> ended;
    std::vector<std::string> refused;

private:
    mutable std::mutex FLock;
};

// The recorder is a member of the fixture, and TearDown resets the engine before members are
// destroyed, so the recorder outlives the engine that reports to it.
class RecvStats : public RecvFixture {
protected:
    TRecorder events;
    std::shared_ptr<server::TRecvStats> stats;
    int Start(server::TRecvOptions o) {
        // The shared stats pointer is taken before the options are moved away, and the recorder is
        // attached before the engine starts, so no early event is missed.
        stats = o.stats;
        stats->events = &events;
        return StartEngineWith(std::move(o), 2);
    }
};

TEST_F(RecvStats, ConnectionRowFilesAndEndAreReported) {
    fs::create_directories(Stored("D/CW1"));
    std::ofstream(Stored("D/CW1/y.bin"), std::ios::binary) << std::string(1000, 'o'); // appended to below
    int port = Start(Options(FastTiming()));
    TPeer peer(port);
    ASSERT_TRUE(peer.Connected());
    const std::string x(30000, 'x');
    peer.SendFile("D:\\CW1\\a\\x.bin", x);
    ASSERT_EQ(peer.Reply(5).size(), 5u);

    // Half of an appended file: the row names it and counts what it held before.
    const std::string half(5000, 'h');
    // Offset 1000 is the size of the file already on disk, so the data is appended. No end packet
    // follows yet, which keeps the file open while its row is examined.
    peer.Send(wire::EncodeStartWrite("D:\\CW1\\y.bin", 1000, true));
    peer.Send(wire::EncodeDataHead("D:\\CW1\\y.bin", half.size()) + half);
    std::vector<server::TConnectionRow> rows;
    ASSERT_TRUE(WaitFor([&] {
        rows = engine->Connections();
        return rows.size() == 1 && rows[0].fileBytes == 6000;
    }));
    EXPECT_EQ(rows[0].file, "D:\\CW1\\y.bin");
    // The first file lay in D:\CW1\a and this one lies in D:\CW1, so the row shows the folder
    // holding both.
    EXPECT_EQ(rows[0].folder, "D:\\CW1");
    // Only received bytes count here: 30000 + 5000 = 35000, without the 1000 that were on disk
    // before.
    EXPECT_EQ(rows[0].totalBytes, x.size() + half.size());
    EXPECT_EQ(rows[0].files, 1u);
    EXPECT_EQ(rows[0].sender.rfind("127.0.0.1:", 0), 0u) << rows[0].sender;

    peer.Send(wire::EncodeEndWrite());
    ASSERT_EQ(peer.Reply(5).size(), 5u);
    // The reply can arrive before the row is cleared, hence the wait. The connection is still
    // open, so at(0) expects its row to exist.
    ASSERT_TRUE(WaitFor([&] { return engine->Connections().at(0).file.empty(); }));
    peer.Close();
    ASSERT_TRUE(WaitFor([&] { return !events.Get(&TRecorder::ended).empty(); }));

    auto files = events.Get(&TRecorder::files);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "D:\\CW1\\a\\x.bin");
    EXPECT_EQ(files[0].size, x.size());
    EXPECT_EQ(files[1].path, "D:\\CW1\\y.bin");
    EXPECT_EQ(files[1].size, 6000u); // the whole file, not just this connection's part
    auto ended = events.Get(&TRecorder::ended);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].folder, "D:\\CW1");
    EXPECT_EQ(ended[0].files, 2u);
    EXPECT_EQ(ended[0].bytes, x.size() + half.size());
    EXPECT_EQ(stats->files.Value(), 2u);
    EXPECT_EQ(stats->fileBytes.Value(), x.size() + half.size());
    EXPECT_EQ(stats->accepted.Value(), 1u);
    EXPECT_EQ(stats->closed.Value(), 1u);
    EXPECT_GT(stats->wireBytes.Value(), stats->fileBytes.Value()); // packet heads and paths too
    EXPECT_TRUE(engine->Connections().empty());
}

TEST_F(RecvStats, RefusalsAreCountedByReason) {
    auto o = Options(FastTiming());
    o.allowFrom = TAllowList("127.0.0.1,127.0.0.2");
    o.maxConnectionsPerPeer = 1;
    int port = Start(std::move(o));
    TPeer stranger(port, "127.0.0.9");
    EXPECT_TRUE(stranger.ClosedByServer());
    TPeer first(port, "127.0.0.2");
    ASSERT_TRUE(WaitFor([&] { return engine->ClientCount() == 1; }));
    TPeer second(port, "127.0.0.2");
    EXPECT_TRUE(second.ClosedByServer());
    TPeer badPath(port);
    badPath.Send(wire::EncodeStartWrite("D:\\..\\etc\\x", 0, true));
    EXPECT_TRUE(badPath.ClosedByServer());

    EXPECT_EQ(stats->refused[static_cast<int>(server::ERecvRefusal::NotAllowed)].Value(), 1u);
    EXPECT_EQ(stats->refused[static_cast<int>(server::ERecvRefusal::PeerLimit)].Value(), 1u);
    EXPECT_EQ(stats->refused[static_cast<int>(server::ERecvRefusal::Path)].Value(), 1u);
    EXPECT_EQ(stats->refused[static_cast<int>(server::ERecvRefusal::TotalLimit)].Value(), 0u);
    // Each peer is seen closed before the next refusal is provoked, which fixes the order. The
    // path refusal carries the path as the client sent it, the other two the bare address.
    EXPECT_EQ(events.Get(&TRecorder::refused),
              (std::vector<std::string>{"not_allowed 127.0.0.9 127.0.0.9", "peer_limit 127.0.0.2 127.0.0.2",
                                        "path 127.0.0.1 D:\\..\\etc\\x"}));
    // A connection that delivered nothing is no course folder, but it did end.
    ASSERT_TRUE(WaitFor([&] { return stats->closed.Value() == 1; }));
    ASSERT_EQ(events.Get(&TRecorder::ended).size(), 1u);
    EXPECT_EQ(events.Get(&TRecorder::ended)[0].files, 0u);
}

} // namespace
