// Where a peer's path may land: the mapping itself, and the engine refusing what it refuses.
#include "tests/transfer/recv/uRecvTestKit.h"

#include "server/http/uStorageRoots.h"

using namespace kastrel;
using namespace kastrel::testkit;

namespace {

// Checks how a path sent by a peer becomes a place under the storage root, first by calling Map
// directly and then through a running engine. Map answers with ok, a native path and a reason, and
// native is compared only when ok is set. The links are real ones on disk below the root, so an
// answer depends on the file system at the moment of the call. The engine test sends bad paths as
// both compare and write requests, then looks at the connection, the log and the disk.
class StorageRoots : public RecvFixture {};

} // namespace

TEST_F(StorageRoots, MapsWindowsAndPosixForms) {
    const std::string root = (dir / "Storage").string();
    struct {
        std::string path;
        std::string native; // empty: refused
    } cases[] = {
        {"D:\\Courses\\CW1\\a.mp4", root + "/D/Courses/CW1/a.mp4"},
        {"d:\\Courses\\a.mp4", root + "/D/Courses/a.mp4"}, // drive letters ignore case
        {"E:/mixed\\seps/x", root + "/E/mixed/seps/x"},
        {"D:\\Courses\\", root + "/D/Courses"}, // one trailing separator
        {"D:\\", root + "/D"},
        {"D:", root + "/D"},
        {root + "/inside/b.txt", root + "/inside/b.txt"},
        {"D:\\a\\..\\..\\etc\\passwd", ""},
        {"D:\\a\\.\\b", ""},
        {"D:\\a\\\\b", ""}, // empty component
        {"D:\\a\\b\x01", ""},
        {std::string("D:\\a\0b", 6), ""},
        {"D:relative", ""},
        {"\\\\server\\share\\x", ""},
        {"\\rootless", ""},
        {"relative\\x", ""},
        {"", ""},
        {"/etc/passwd", ""},
        {root + "/../elsewhere", ""},
        {root + "x/b.txt", ""}, // a sibling whose name starts like the root
        {root, root},
    };
    // A row with an empty native expects a refusal, so ok must match whether native is filled. The
    // row with a zero byte passes its length, 6, because the literal alone would end at D:\a,
    // which maps without trouble.
    for (const auto& c : cases) {
        server::TStoragePath p = storage->Map(c.path);
        EXPECT_EQ(p.ok, !c.native.empty()) << c.path << ": " << p.reason;
        if (p.ok) {
            EXPECT_EQ(p.native, c.native) << c.path;
        } else {
            EXPECT_FALSE(p.reason.empty()) << c.path;
        }
    }
}

TEST_F(StorageRoots, SymlinksMayNotLeadOut) {
    fs::create_directories(dir / "outside");
    fs::create_directories(Stored("D/in"));
    fs::create_symlink(dir / "outside", Stored("D/escape"));
    fs::create_symlink(Stored("D/in"), Stored("D/alias"));
    // The target does not exist, so resolving the link fails; taking that for a new file would let
    // a write create it outside the root.
    fs::create_symlink(dir / "outside" / "gone", Stored("D/dangling"));
    EXPECT_FALSE(storage->Map("D:\\escape\\x.txt").ok);
    EXPECT_FALSE(storage->Map("D:\\escape").ok);
    EXPECT_FALSE(storage->Map("D:\\dangling").ok);
    EXPECT_FALSE(storage->Map(Stored("D/escape/x").string()).ok);
    EXPECT_TRUE(storage->Map("D:\\alias\\x.txt").ok); // a link that stays inside is fine
    EXPECT_TRUE(storage->Map("D:\\in\\new\\deeper\\x.txt").ok);
}

TEST_F(StorageRoots, FolderCheckedBeforeIsCheckedAgainWhenALinkReplacesIt) {
    fs::create_directories(dir / "outside");
    fs::create_directories(Stored("D/in/sub"));
    ASSERT_TRUE(storage->Map("D:\\in\\a.txt").ok);
    ASSERT_TRUE(storage->Map("D:\\in\\sub\\a.txt").ok);
    // The folder itself, and a folder above it, become links out of the root.
    fs::rename(Stored("D/in"), dir / "moved");
    // D/in was accepted twice above as a plain folder. The same name now leads to outside, so the
    // earlier answers must not decide the next two.
    fs::create_symlink(dir / "outside", Stored("D/in"));
    EXPECT_FALSE(storage->Map("D:\\in\\b.txt").ok);
    EXPECT_FALSE(storage->Map("D:\\in\\sub\\b.txt").ok);
    // A link as the last part is refused even in a folder checked before.
    fs::create_directories(Stored("D/plain"));
    ASSERT_TRUE(storage->Map("D:\\plain\\c.txt").ok);
    // Neither c.txt nor the link's target existed before, so the link itself has to cause the
    // refusal.
    fs::create_symlink(dir / "outside" / "c.txt", Stored("D/plain/c.txt"));
    EXPECT_FALSE(storage->Map("D:\\plain\\c.txt").ok);
}

TEST_F(StorageRoots, RefusedPathsCreateNothingAndCloseTheConnection) {
    fs::create_directories(dir / "outside");
    fs::create_directories(Stored("D"));
    fs::create_symlink(dir / "outside", Stored("D/escape"));
    server::TRecvTiming everyLine = FastTiming();
    everyLine.logSummaryMs = 0; // each refusal is looked for in the log
    int port = StartEngine(2, everyLine);
    const std::string posixOutside = (dir / "outside" / "w.txt").string();
    // The root is dir/Storage, so the first path would climb from Storage/D to dir and land in
    // outside, the folder checked at the end.
    for (std::string path : {std::string("D:\\..\\..\\outside\\w.txt"), std::string("D:\\escape\\w.txt"),
                             posixOutside, std::string("\\\\srv\\s\\w.txt")}) {
        for (bool compare : {false, true}) {
            // A refusal ends the connection, so each request needs a new peer.
            TPeer peer(port);
            peer.Send(compare ? wire::EncodeCompare(path) : wire::EncodeStartWrite(path, 0, true));
            EXPECT_TRUE(peer.ClosedByServer()) << path;
            EXPECT_TRUE(WaitFor([&] { return LogContains("Refused path \"" + path + "\" from 127.0.0.1:"); }))
                << path;
        }
    }
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST_F(StorageRoots, RootMustBeAbsolute) {
    EXPECT_THROW(server::TStorageRoots("relative/root"), std::runtime_error);
}
