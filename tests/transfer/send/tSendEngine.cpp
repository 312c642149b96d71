// The sending engine against a recording loopback server: exact packets, resume records,
// keep-alives, failures and Stop.
#include <gtest/gtest.h>

#include <fstream>

#include "common/platform/uFileTimes.h"
#include "common/platform/uNet.h"
#include "common/platform/uPath.h"
#include "common/uLog.h"
#include "tests/transfer/send/uSendTestKit.h"
#include "transfer/send/uOneRegistry.h"
#include "transfer/send/uSendEngine.h"

using namespace kastrel;
using namespace kastrel::client;
using namespace kastrel::test;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Packets built by hand from the wire layout.
std::string StartWire(const std::string& path, bool single) {
    // The length field counts the whole packet, its own four bytes and the command byte included:
    // 1 + 4 + 4 + path + 8 + 4 is the path plus 21. The path length is in bytes, so a caller must
    // pass the path already in the encoding that goes on the wire. The Le64(0) is the start
    // offset.
    return std::string(1, '\x01') + Le32(static_cast<std::int32_t>(path.size() + 21)) +
           Le32(static_cast<std::int32_t>(path.size())) + path + Le64(0) + Le32(single ? 1 : 0);
}
// The fixed part is 1 + 4 + 4 + 8 = 17 bytes. The 64-bit field holds the size of this block and
// not of the file, so a last block of 100 bytes says 100.
std::string DataWire(const std::string& path, const std::string& data) {
    return std::string(1, '\x00') + Le32(static_cast<std::int32_t>(path.size() + data.size() + 17)) +
           Le32(static_cast<std::int32_t>(path.size())) + path +
           Le64(static_cast<std::int64_t>(data.size())) + data;
}
// Nothing follows the path, so 1 + 4 + 4 leaves a fixed part of 9 bytes.
std::string CompareWire(const std::string& path) {
    return std::string(1, '\x03') + Le32(static_cast<std::int32_t>(path.size() + 9)) +
           Le32(static_cast<std::int32_t>(path.size())) + path;
}
// The explicit count of 5 is needed because the text holds zero bytes: built from the pointer
// alone, the string would end after the second byte.
const std::string END_WIRE("\x02\x05\x00\x00\x00", 5);

// A job's whole stream: per file start, 23552-byte data blocks and end.
std::string JobWire(const std::vector<std::pair<std::string, std::string>>& files, bool single) {
    std::string out;
    for (const auto& [path, content] : files) {
        out += StartWire(path, single);
        // An empty file never enters this loop and gives a start directly followed by an end. A
        // file of 23553 bytes gives two data packets, of 23552 bytes and of 1 byte.
        for (std::size_t pos = 0; pos < content.size(); pos += 23552)
            out += DataWire(path, content.substr(pos, 23552));
        out += END_WIRE;
    }
    return out;
}

// FDir is declared before FBase because members are initialised in that order and FBase is built
// from FDir's path. The notes gather over all jobs of one test, so a test that runs several jobs
// has to count from where the previous one ended.
class SendEngine : public ::testing::Test {
protected:
    SendEngine() : FDir("send"), FBase(FDir.Path() / "Course1") { fs::create_directories(FBase); }

    // Short limits, so that the tests in which the server never confirms end within moments. Tests
    // that depend on one particular limit take this set and change that field.
    static TSendTimings Fast() {
        TSendTimings t;
        t.connectMs = 2000;
        t.socketTimeoutMs = 2000;
        t.confirmMs = 400;
        return t;
    }
    // Writes a file below FBase and returns its full local path in UTF-8, the form FFileList
    // takes. Adding the same name again gives the file new content, which the percent test uses.
    std::string Add(const std::string& rel, const std::string& content) {
        fs::path p = FBase / PathOf(rel);
        WriteBytes(p, content);
        return Utf8Of(p);
    }
    // Prepares an engine for one job and must run before Start. Values a test wants different,
    // such as FTotalSize or FCodePage, are set after this call, since it would overwrite the
    // total. It leaves FFileSizes alone, so sizes set there stay until the test clears them.
    void Fill(TSocketMgr& mgr, const std::vector<std::string>& files, bool folder = true) {
        mgr.FFileList = files;
        mgr.FTotalSize = 0;
        // A listed file that does not exist stays in the list but adds nothing to the total;
        // without the check, file_size would throw before the job could report the failure itself.
        for (const auto& f : files)
            if (fs::exists(PathOf(f))) mgr.FTotalSize += static_cast<std::int64_t>(fs::file_size(PathOf(f)));
        mgr.FFolderJob = folder;
        mgr.FTaskKey = "CW20261218093000";
        // Adding the key does not remove records below it. A test that wants the same files sent
        // again deletes the key first.
        TOneRegistry::AddTaskKey(mgr.FTaskKey);
    }
    // Runs one job to its notification.
    int RunJob(TSocketMgr& mgr, TRecordingServer& server, const std::string& serverPath = "D:\\Store") {
        // Taken before Start, because the sending thread may notify before Start has returned.
        // With two earlier codes, this job's code is the one at index 2.
        std::size_t before = FNotes.Codes().size();
        EXPECT_EQ(mgr.Start("127.0.0.1", serverPath, server.Port(), Utf8Of(FBase)), 0);
        EXPECT_TRUE(FNotes.WaitCount(before + 1));
        auto codes = FNotes.Codes();
        // The codes are copied before Stop, so the result is what the job reported by itself. Stop
        // also ends the connection, which lets tests wait for the server to see the close
        // afterwards.
        mgr.Stop();
        // A failed expectation does not end this function, so a job that never notified has to be
        // caught here; -1 then fails the caller's comparison too.
        return codes.size() > before ? codes[before] : -1;
    }
    // Gives -1 for a key without a record, which keeps it apart from the 0 of a delivered empty
    // file. A record with an unreadable size throws instead.
    static std::int64_t Recorded(const std::string& key) {
        std::int64_t size = -1;
        return TOneRegistry::ReadFileSize(key, size) ? size : -1;
    }

    TTempDir FDir;
    fs::path FBase;
    TNotes FNotes;
};

TEST_F(SendEngine, FolderJobSendsExactPacketsInBlocksAndRecordsConfirmedSizes) {
    // The sizes sit around the block limit: exactly one block, one byte more (two packets), and
    // three blocks with a rest of 100 (four packets). Together with the empty file they cover
    // zero, one and several data packets.
    const std::string a = Pattern(23552, 1), b = Pattern(23553, 2), big = Pattern(3 * 23552 + 100, 3);
    std::vector<std::string> files = {Add("sub/deeper/b.bin", b), Add("sub/a.bin", a), Add("empty.txt", ""),
                                      Add("big.bin", big)};
    TRecordingServer server;
    TSocketMgr mgr(FNotes.Fn(), Fast());
    Fill(mgr, files);

    EXPECT_EQ(RunJob(mgr, server), NOTIFY_DONE);
    // The expected order is that of the list, which is neither sorted by name nor grouped by
    // folder.
    EXPECT_EQ(server.Raw(), JobWire({{"D:\\Store\\sub\\deeper\\b.bin", b},
                                     {"D:\\Store\\sub\\a.bin", a},
                                     {"D:\\Store\\empty.txt", ""},
                                     {"D:\\Store\\big.bin", big}},
                                    false));
    // A finished job stays at 99; the end itself is told by NOTIFY_DONE.
    EXPECT_EQ(mgr.FPercent, 99);
    EXPECT_EQ(Recorded("CW20261218093000\\sub\\deeper\\b.bin"), 23553);
    EXPECT_EQ(Recorded("CW20261218093000\\sub\\a.bin"), 23552);
    EXPECT_EQ(Recorded("CW20261218093000\\empty.txt"), 0);
    EXPECT_TRUE(server.WaitClosed(1)); // the engine closes the connection when stopped
}

TEST_F(SendEngine, SingleFileJobCarriesMarkerAndJoinsPathsWithOneSeparator) {
    const std::string v = Pattern(5000, 4);
    std::vector<std::string> files = {Add("video.mp4", v)};
    TRecordingServer server;
    TSocketMgr mgr(FNotes.Fn(), Fast());
    Fill(mgr, files, false);
    // A server path with a trailing separator and a local base with one give one separator.
    std::size_t before = FNotes.Codes().size();
    // Start is called directly because RunJob passes FBase without a separator at its end, and
    // this case needs one on both sides.
    ASSERT_EQ(mgr.Start("127.0.0.1", "D:\\Store\\CW1\\", server.Port(), Utf8Of(FBase) + "/"), 0);
    ASSERT_TRUE(FNotes.WaitCount(before + 1));
    mgr.Stop();
    EXPECT_EQ(FNotes.Codes().back(), NOTIFY_DONE);
    EXPECT_EQ(server.Raw(), JobWire({{"D:\\Store\\CW1\\video.mp4", v}}, true));
}

// The server names its folder in its own form; the files below it follow that form, and the
// resume keys stay in backslash form whatever the server is.
TEST_F(SendEngine, TargetPathsKeepTheServerPathsSeparatorStyle) {
    // No file is created and the list stays empty: both mappings work on the path text alone. They
    // need the server path and local base handed to Start, so they are asked between Start and
    // Stop, and one engine is started afresh for each case.
    TSocketMgr mgr(FNotes.Fn(), Fast());
    mgr.FTaskKey = "CW1";
    const std::string file = Utf8Of(FBase / "sub" / "a.bin");
    struct {
        const char* server;
        const char* target;
    } cases[] = {{"/srv/store/10.0.0.1/7/CW1", "/srv/store/10.0.0.1/7/CW1/sub/a.bin"},
                 {"/srv/store/CW1/", "/srv/store/CW1/sub/a.bin"},
                 {"D:\\Store\\CW1", "D:\\Store\\CW1\\sub\\a.bin"},
                 {"\\\\nas\\share", "\\\\nas\\share\\sub\\a.bin"}};
    TRecordingServer server;
    for (const auto& c : cases) {
        ASSERT_EQ(mgr.Start("127.0.0.1", c.server, server.Port(), Utf8Of(FBase)), 0);
        // The separator follows the server path, so a path with forward slashes gets them for the
        // sub-folder as well. In the last case the two leading backslashes of the share must both
        // survive.
        EXPECT_EQ(mgr.TargetPathOf(file), c.target) << c.server;
        EXPECT_EQ(mgr.ResumeKeyOf(file), "CW1\\sub\\a.bin");
        mgr.Stop();
    }
}

TEST_F(SendEngine, TargetPathGoesInTheConfiguredCodePage) {
    const std::string name = "\xE8\xAF\xBE\xE4\xBB\xB6"; // 课件 in UTF-8
    std::vector<std::string> files = {Add(name + "/x.txt", "abc")};
    TRecordingServer server;
    TSocketMgr mgr(FNotes.Fn(), Fast());
    Fill(mgr, files);
    // Set for this engine alone and before Start. The local name stays in UTF-8, so the file is
    // still found on disk while its name goes out as other bytes.
    mgr.FCodePage = 936;
    EXPECT_EQ(RunJob(mgr, server), NOTIFY_DONE);
    auto packets = server.Packets();
    ASSERT_FALSE(packets.empty());
    // The six UTF-8 bytes of the folder name become four. The server keeps the path bytes as they
    // came, so the comparison shows the real wire form.
    EXPECT_EQ(packets[0].path, "D:\\Store\\\xBF\xCE\xBC\xFE\\x.txt"); // 课件 in GBK
}

// A course whose own folder has a Chinese name: its files are read by that name, cut from the
// front of their paths, and their confirmed sizes kept under keys with the name's bytes.
TEST_F(SendEngine, ACourseInAChineseFolderGoesOutWhole) {
    const std::string course = "\xE7\xAC\xAC\xE4\xB8\x80\xE8\xAF\xBE"; // 第一课
    // The course lies beside FBase and not in it, so this test passes its own base to Start
    // instead of using RunJob.
    const fs::path base = FDir.Path() / PathOf(course);
    const std::string content = Pattern(3 * 23552 + 7, 9);
    WriteBytes(base / PathOf("\xE8\xA7\x86\xE9\xA2\x91/v.mp4"), content); // 视频/v.mp4
    TRecordingServer server;
    TSocketMgr mgr(FNotes.Fn(), Fast());
    Fill(mgr, {Utf8Of(base / PathOf("\xE8\xA7\x86\xE9\xA2\x91/v.mp4"))});
    ASSERT_EQ(mgr.Start("127.0.0.1", "/store/CW1", server.Port(), Utf8Of(base)), 0);
    ASSERT_TRUE(FNotes.WaitCount(1));
    mgr.Stop();
    EXPECT_EQ(FNotes.Codes(), std::vector<int>{NOTIFY_DONE});
    const std::string target = "/store/CW1/\xE8\xA7\x86\xE9\xA2\x91/v.mp4";
    EXPECT_EQ(server.Raw(), JobWire({{target, content}}, false));
    // The key has backslashes although the target above was built with forward slashes, and it
    // leaves out the course folder's own name, since keys are relative to the base.
    EXPECT_EQ(Recorded("CW20261218093000\\\xE8\xA7\x86\xE9\xA2\x91\\v.mp4"),
              static_cast<std::int64_t>(content.size()));
}

TEST_F(SendEngine, PercentFollowsTheTwoDecimalRule) {
    // 333 of 1000 gives 33, and a full 1000 gives 99, as 100 is not shown. In binary floating
    // point 0.29 times 100 is slightly below 29, so plain truncation would give 28 where 29 is
    // wanted. A total of 0 must give 0 and not divide.
    struct {
        std::int64_t total;
        std::size_t sent;
        int percent;
    } cases[] = {{1000, 333, 33}, {1000, 1000, 99}, {1000, 999, 99},
                 {1000, 994, 99}, {1000, 290, 29},  {0, 10, 0}};
    for (const auto& c : cases) {
        TRecordingServer server;
        TSocketMgr mgr(FNotes.Fn(), Fast());
        Fill(mgr, {Add("p.bin", Pattern(c.sent, 5))});
        // Replaces the total Fill measured, so the percentage is worked out against the case's
        // total while the file really has the case's number of bytes.
        mgr.FTotalSize = c.total;
        EXPECT_EQ(RunJob(mgr, server), NOTIFY_DONE);
        EXPECT_EQ(mgr.FPercent, c.percent) << c.total << " " << c.sent;
        // The cases share one file name, so a record left by one would change how the next treats
        // the file, by a compare or by skipping it. The next Fill adds the key again.
        TOneRegistry::DeleteTaskKey(mgr.FTaskKey);
    }
}

TEST_F(SendEngine, KeepAlivesAnywhereAreSkippedAndNeverTakenForConfirmation) {
    // Ten data blocks give keep-alives between the blocks room to arrive during the first file;
    // the second file then shows that reading is still in step at a packet boundary.
    std::vector<std::string> files = {Add("k1.bin", Pattern(10 * 23552, 6)), Add("k2.bin", Pattern(7, 7))};
    TServerScript script;
    script.keepAlivesBeforeReply = 3;
    script.keepAliveEveryData = 2;
    TRecordingServer server(script);
    TSocketMgr mgr(FNotes.Fn(), Fast());
    Fill(mgr, files);
    EXPECT_EQ(RunJob(mgr, server), NOTIFY_DONE);
    EXPECT_EQ(server.Raw(),
              JobWire({{"D:\\Store\\k1.bin", Pattern(10 * 23552, 6)}, {"D:\\Store\\k2.bin", Pattern(7, 7)}},
                      false));

    // A server that answers the end of a file with keep-alives only has not confirmed it:
    // with a window of one file the job stops at the first; with the default window both
    // went out, and neither counts.
    for (std::size_t window : {std::size_t{1}, std::size_t{64}}) {
        TServerScript silent;
        silent.replyToEnd = false;
        TRecordingServer mute(silent);
        TSendTimings t = Fast();
        t.windowFiles = window;
        TSocketMgr one(FNotes.Fn(), t);
        // The job above recorded both files as delivered. With those records in place the engine
        // would skip them, and the silent server would never be put to the test.
        TOneRegistry::DeleteTaskKey(mgr.FTaskKey);
        Fill(one, files);
        EXPECT_EQ(RunJob(one, mute), NOTIFY_SEND_FAILED);
        EXPECT_EQ(Recorded("CW20261218093000\\k1.bin"), -1);
        EXPECT_EQ(Recorded("CW20261218093000\\k2.bin"), -1);
        auto packets = mute.Packets();
        ASSERT_FALSE(packets.empty());
        // Command 2 is the end of a file: the last thing sent was complete, so the job failed
        // while it waited for the confirmation and not part-way through a file.
        EXPECT_EQ(packets.back().command, 2);
        // Command 1 is a file's start, so this counts the files begun. A window of one allows the
        // first file only; 64 has room for both.
        EXPECT_EQ(std::count_if(packets.begin(), packets.end(), [](auto& p) { return p.command == 1; }),
                  window == 1 ? 1 : 2);
    }
}

TEST_F(SendEngine, DeliveredFilesAreSkippedAndAChangedOneIsComparedAndSentWhole) {
    const std::string same = Pattern(4000, 8), changed = Pattern(6000, 9);
    std::vector<std::string> files = {Add("same.bin", same), Add("d/changed.bin", changed)};
    TServerScript script;
    script.compareSize = 4321; // a 13-byte reply the engine must read whole
    script.keepAlivesBeforeReply = 1;
    TRecordingServer server(script);
    TSocketMgr mgr(FNotes.Fn(), Fast());
    Fill(mgr, files);
    // The recorded 4000 equals the file's size, so this file must leave no trace on the wire. The
    // other record says 4321 against 6000 bytes on disk, which brings the compare and then a send
    // from offset 0.
    TOneRegistry::WriteFileSize("CW20261218093000\\same.bin", 4000);
    TOneRegistry::WriteFileSize("CW20261218093000\\d\\changed.bin", 4321);

    EXPECT_EQ(RunJob(mgr, server), NOTIFY_DONE);
    EXPECT_EQ(server.Raw(), CompareWire("D:\\Store\\d\\changed.bin") +
                                JobWire({{"D:\\Store\\d\\changed.bin", changed}}, false));

    // The same with the sizes the caller measured when listing (a stale size included: the
    // changed file is measured again before it is sent).
    TRecordingServer listed(script);
    // The entries belong to FFileList by position. The 4321 for the second file must not cut the
    // transfer short: the expected stream still carries all 6000 bytes.
    mgr.FFileSizes = {4000, 4321};
    EXPECT_EQ(RunJob(mgr, listed), NOTIFY_DONE);
    EXPECT_EQ(listed.Raw(), CompareWire("D:\\Store\\d\\changed.bin") +
                                JobWire({{"D:\\Store\\d\\changed.bin", changed}}, false));
    mgr.FFileSizes.clear();

    // Everything recorded as delivered: only the connection is used.
    TRecordingServer idle;
    // WriteFileSize keeps the first size of a key, so the old records have to go before new ones
    // can be written. Fill then makes the task key again.
    TOneRegistry::DeleteTaskKey(mgr.FTaskKey);
    Fill(mgr, files);
    TOneRegistry::WriteFileSize("CW20261218093000\\same.bin", 4000);
    TOneRegistry::WriteFileSize("CW20261218093000\\d\\changed.bin", 6000);
    EXPECT_EQ(RunJob(mgr, idle), NOTIFY_DONE);
    // The job may end before the server has counted the connection: wait for its close first.
    EXPECT_TRUE(idle.WaitClosed(1));
    EXPECT_EQ(idle.Connections(), 1);
    EXPECT_EQ(idle.Raw(), "");
}

// The compare reply's size is read as part of its packet: here its first five bytes look
// like a confirmation, which a reader of headers alone would take for the file's own.
TEST_F(SendEngine, CompareReplyIsReadWholeAndNeverTakenForAConfirmation) {
    std::vector<std::string> files = {Add("c.bin", Pattern(3000, 5))};
    TServerScript script;
    // The reply is a five-byte header and eight bytes of size. If the header alone were taken, the
    // next five bytes, 02 05 00 00 00, would equal an end packet exactly.
    script.compareSize = 0x0502;       // little-endian 02 05 00 00 00 00 00 00
    script.replyToEnd = false;         // the server never confirms
    script.compareReplyWithEnd = true; // so the reply is read while the confirmation is awaited
    TRecordingServer server(script);
    TSocketMgr mgr(FNotes.Fn(), Fast());
    Fill(mgr, files);
    // A recorded 10 against 3000 bytes on disk makes the engine send a compare; without a record
    // the reply under test would never come.
    TOneRegistry::WriteFileSize("CW20261218093000\\c.bin", 10);
    EXPECT_EQ(RunJob(mgr, server), NOTIFY_SEND_FAILED);
    EXPECT_EQ(Recorded("CW20261218093000\\c.bin"), 10); // the old record, nothing confirmed
}

TEST_F(SendEngine, SameNameInTwoSubFoldersKeepsTwoRecords) {
    const std::string x = Pattern(100, 10);
    // Name and size are equal on purpose. If the key held the bare file name, the record of the
    // first would make the second look delivered and it would be skipped.
    std::vector<std::string> files = {Add("a/x.txt", x), Add("b/x.txt", x)};
    TRecordingServer server;
    TSocketMgr mgr(FNotes.Fn(), Fast());
    Fill(mgr, files);
    EXPECT_EQ(RunJob(mgr, server), NOTIFY_DONE);
    EXPECT_EQ(server.Raw(), JobWire({{"D:\\Store\\a\\x.txt", x}, {"D:\\Store\\b\\x.txt", x}}, false));
    EXPECT_EQ(Recorded("CW20261218093000\\a\\x.txt"), 100);
    EXPECT_EQ(Recorded("CW20261218093000\\b\\x.txt"), 100);
}

TEST_F(SendEngine, JobCutAfterSecondFileResumesWithOnlyTheUnconfirmedFiles) {
    std::vector<std::string> contents = {Pattern(30000, 11), Pattern(20, 12), Pattern(50000, 13),
                                         Pattern(5, 14)};
    std::vector<std::string> files;
    for (std::size_t i = 0; i < contents.size(); ++i)
        files.push_back(Add("f" + std::to_string(i), contents[i]));
    TServerScript cut;
    // The server goes away after two confirmations, while later files may already be on their way.
    cut.closeAfterConfirmed = 2;
    {
        TRecordingServer server(cut);
        TSocketMgr mgr(FNotes.Fn(), Fast());
        Fill(mgr, files);
        EXPECT_EQ(RunJob(mgr, server), NOTIFY_SEND_FAILED);
    }
    EXPECT_EQ(Recorded("CW20261218093000\\f0"), 30000);
    EXPECT_EQ(Recorded("CW20261218093000\\f1"), 20);
    EXPECT_EQ(Recorded("CW20261218093000\\f2"), -1); // handed to the socket, never confirmed
    EXPECT_EQ(Recorded("CW20261218093000\\f3"), -1);

    TRecordingServer again;
    // A new engine shares nothing with the first but the task key, so what it skips comes from the
    // stored records.
    TSocketMgr mgr(FNotes.Fn(), Fast());
    Fill(mgr, files);
    EXPECT_EQ(RunJob(mgr, again), NOTIFY_DONE);
    // The third file was cut but goes out from offset 0 without a compare. Going on part-way
    // depends on resumeMinBytes, which stays at its default here; the test of a file cut part-way
    // sets it to 1.
    EXPECT_EQ(again.Raw(), JobWire({{"D:\\Store\\f2", contents[2]}, {"D:\\Store\\f3", contents[3]}}, false));
    EXPECT_EQ(Recorded("CW20261218093000\\f2"), 50000);
}

TEST_F(SendEngine, StopMidFileFailsTheJobAndRecordsNothing) {
    // 64 MiB is far more than the socket buffers take in, so the engine blocks once the server
    // stops reading.
    std::vector<std::string> files = {Add("huge.bin", Pattern(64 << 20, 15))};
    TServerScript script;
    script.stallAfterData = 3; // the server stops reading, so the engine is inside a send
    TRecordingServer server(script);
    TSendTimings t = Fast();
    // A minute is long enough that Stop, and not the socket's own time-out, is what ends the
    // blocked send.
    t.socketTimeoutMs = 60000;
    TSocketMgr mgr(FNotes.Fn(), t);
    Fill(mgr, files);
    ASSERT_EQ(mgr.Start("127.0.0.1", "D:\\Store", server.Port(), Utf8Of(FBase)), 0);
    // Four packets are the start and three data blocks. Waiting for them makes sure that Stop
    // comes in the middle of the file and not before it has begun.
    ASSERT_TRUE(server.WaitFor([](auto& p) { return p.size() >= 4; }));
    mgr.Stop(); // returns once the thread has ended
    // No wait is needed, as the thread has ended. Exactly one code also shows that a stopped job
    // reports once.
    ASSERT_EQ(FNotes.Codes().size(), 1u);
    EXPECT_EQ(FNotes.Codes()[0], NOTIFY_SEND_FAILED);
    EXPECT_EQ(Recorded("CW20261218093000\\huge.bin"), -1);
    EXPECT_FALSE(mgr.Started());
    EXPECT_LT(mgr.FPercent, 99);
}

TEST_F(SendEngine, EmptyListIsDoneAtOnce) {
    TRecordingServer server;
    TSocketMgr mgr(FNotes.Fn(), Fast());
    Fill(mgr, {});
    EXPECT_EQ(RunJob(mgr, server), NOTIFY_DONE);
    // RunJob has stopped the engine, so the close must come; once it has, nothing more can arrive
    // and the empty stream is final.
    EXPECT_TRUE(server.WaitClosed(1));
    EXPECT_EQ(server.Raw(), "");
}

TEST_F(SendEngine, MissingLocalFileFailsToOpenBeforeTouchingTheTarget) {
    const std::string ok = Pattern(10, 16);
    // The second path is never written to disk. The order matters: the first file must go out
    // whole before the failure.
    std::vector<std::string> files = {Add("ok.bin", ok), Utf8Of(FBase / "gone.bin")};
    TRecordingServer server;
    TSocketMgr mgr(FNotes.Fn(), Fast());
    Fill(mgr, files);
    // A file that cannot be opened has its own code, apart from the NOTIFY_SEND_FAILED of a lost
    // connection.
    EXPECT_EQ(RunJob(mgr, server), NOTIFY_OPEN_FAILED);
    EXPECT_TRUE(server.WaitClosed(1));
    // No CMD_START_WRITE for the missing file: it would truncate the server's copy.
    EXPECT_EQ(server.Raw(), JobWire({{"D:\\Store\\ok.bin", ok}}, false));
}

TEST_F(SendEngine, MalformedRecordIsAnUnexpectedErrorOfTheJob) {
    std::vector<std::string> files = {Add("m.bin", "x")};
    TRecordingServer server;
    TSocketMgr mgr(FNotes.Fn(), Fast());
    Fill(mgr, files);
    // Reading the size of such a key throws. The exception has to end as a notification of the job
    // and must not leave the sending thread.
    TOneRegistry::AddTaskKey("CW20261218093000\\m.bin"); // a file key without "FileSize"
    std::vector<std::string> trace;
    static std::mutex m; // not on the stack: a reused address would look like another lock to TSan
    SetTraceSink([&](const std::string& l) {
        std::lock_guard<std::mutex> lk(m);
        trace.push_back(l);
    });
    EXPECT_EQ(RunJob(mgr, server), NOTIFY_SEND_FAILED);
    // The sink refers to the local trace, so it is taken out before the test returns. RunJob has
    // already waited for the sending thread to end.
    SetTraceSink(nullptr);
    // The logged text says that the sending thread ended unexpectedly; it tells this failure from
    // an ordinary send failure, which has the same code.
    EXPECT_TRUE(std::any_of(trace.begin(), trace.end(),
                            [](auto& l) { return l.find("发送线程意外退出") != l.npos; }));
}

TEST_F(SendEngine, StartFailsWithOneWhenNoConnectionAndStopOnStoppedEngineOnlyLogs) {
    TLog log(Utf8Of(FDir.Path()), "Dispatra_");
    InstallLogging(&log, nullptr, "Dispatra:");
    TSocketMgr mgr(FNotes.Fn(), Fast());
    int closedPort;
    {
        // The server lives just long enough to be given a port. After the block nobody listens
        // there, so the connection is refused at once.
        TRecordingServer gone;
        closedPort = gone.Port();
    }
    EXPECT_EQ(mgr.Start("127.0.0.1", "D:\\Store", closedPort, Utf8Of(FBase)), 1);
    EXPECT_FALSE(mgr.Started());
    EXPECT_EQ(mgr.Start("not-an-address", "D:\\Store", 1010, Utf8Of(FBase)), 1);
    // A listener whose accept queue is full drops new connection attempts, so a connect
    // to it never completes: Start gives up after its connect time-out.
    TSocket full = OpenSocket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one; getsockname below reads it back into the
    // same structure for the connects.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    ::getsockname(full, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<TSocket> fillers;
    // On Linux a backlog of 0 still lets one connection wait, so several are begun to fill the
    // queue for certain.
    for (int i = 0; i < 3; ++i) {
        TSocket c = OpenSocket(AF_INET, SOCK_STREAM, 0);
        // In blocking mode the first connect that finds the queue full would hold up the test
        // itself.
        SetNonBlocking(c);
        (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a); // begun only: it fills the backlog
        fillers.push_back(c);
    }
    TSendTimings quick = Fast();
    // Shortened from 2000 ms, since this Start is meant to wait its whole connect limit.
    quick.connectMs = 300;
    TSocketMgr stuck(FNotes.Fn(), quick);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(stuck.Start("127.0.0.1", "D:\\Store", ntohs(a.sin_port), Utf8Of(FBase)), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60)); // not the system's minutes
    for (TSocket c : fillers) CloseSocket(c);
    CloseSocket(full);
    mgr.Stop();
    // Logging is detached before the file is read, and before the local log goes out of scope.
    InstallLogging(nullptr, nullptr, "Dispatra:");
    std::string text = ReadBytes(log.TodayFile());
    EXPECT_NE(text.find("--------->>TSocketMgr.Stop Begin-------------Begin"), std::string::npos);
    // On an engine that is not running, Stop writes its first line and returns before the closing
    // one.
    EXPECT_EQ(text.find("--------->>TSocketMgr.Stop End"), std::string::npos);
    // A failed Start reports through its return value alone. This also leaves the count at 0 for
    // the wait further down.
    EXPECT_TRUE(FNotes.Codes().empty());
    // The socket whose connect never completed is not used again: the next Start connects.
    {
        std::vector<std::string> files = {Add("after.bin", "after")};
        TRecordingServer up;
        // The fields are set by hand on the engine that timed out, as using that same object again
        // is the point. The total of 5 is the length of the content.
        stuck.FFileList = files;
        stuck.FTotalSize = 5;
        stuck.FTaskKey = "CW20261218093000";
        ASSERT_EQ(stuck.Start("127.0.0.1", "D:\\Store", up.Port(), Utf8Of(FBase)), 0);
        EXPECT_TRUE(FNotes.WaitCount(1));
        stuck.Stop();
    }
    EXPECT_EQ(FNotes.Codes(), std::vector<int>{NOTIFY_DONE});
}

// As StartWire for a folder job, but with a chosen offset; with offset 0 both give the same bytes.
std::string StartAtWire(const std::string& path, std::int64_t offset) {
    return std::string(1, '\x01') + Le32(static_cast<std::int32_t>(path.size() + 21)) +
           Le32(static_cast<std::int32_t>(path.size())) + path + Le64(offset) + Le32(0);
}

TEST_F(SendEngine, PipelinedJobPutsTheSameBytesOnTheWireAsOneFileAtATime) {
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> expected;
    for (int i = 0; i < 150; ++i) {
        // Each seventh file, from the first on, has 30000 bytes and takes two blocks (23552 and
        // 6448); the others fit in one. So files of one and of two data packets follow each other
        // within the window.
        std::string content = Pattern(i % 7 == 0 ? 30000 : 300 + i, 100 + i);
        files.push_back(Add("s/" + std::to_string(i) + ".txt", content));
        expected.push_back({"D:\\Store\\s\\" + std::to_string(i) + ".txt", content});
    }
    std::string wire[2];
    int run = 0;
    for (std::size_t window : {std::size_t{1}, std::size_t{64}}) {
        TRecordingServer server;
        TSendTimings t = Fast();
        t.windowFiles = window;
        TSocketMgr mgr(FNotes.Fn(), t);
        // Without this the second run would find all 150 files delivered and send nothing.
        TOneRegistry::DeleteTaskKey("CW20261218093000");
        Fill(mgr, files);
        EXPECT_EQ(RunJob(mgr, server), NOTIFY_DONE);
        wire[run++] = server.Raw();
        EXPECT_EQ(Recorded("CW20261218093000\\s\\149.txt"), 300 + 149);
    }
    EXPECT_EQ(wire[0], JobWire(expected, false));
    // The window may change when confirmations are awaited, but not the order or the form of what
    // is sent.
    EXPECT_EQ(wire[1], wire[0]);
}

TEST_F(SendEngine, CutWithFilesInFlightRecordsOnlyTheConfirmedAndResendsExactlyTheRest) {
    std::vector<std::string> files, contents;
    for (int i = 0; i < 60; ++i) {
        // Every file has its own size and content, so a record or a resend that belongs to another
        // file shows up. Starting the names at 100 keeps them all three digits long.
        contents.push_back(Pattern(200 + i, 300 + i));
        files.push_back(Add("c/" + std::to_string(100 + i), contents.back()));
    }
    TServerScript cut;
    cut.closeAfterConfirmed = 10;
    {
        TRecordingServer server(cut);
        TSocketMgr mgr(FNotes.Fn(), Fast());
        Fill(mgr, files);
        EXPECT_EQ(RunJob(mgr, server), NOTIFY_SEND_FAILED);
        // Far more than the confirmed files were on the wire when the server went away.
        EXPECT_GT(server.Raw().size(), 10u * 260u);
    }
    // Index 9 must have 209, its full size; index 10 is the first without a record, though it may
    // have been sent already.
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(Recorded("CW20261218093000\\c\\" + std::to_string(100 + i)), i < 10 ? 200 + i : -1) << i;

    TRecordingServer again;
    TSocketMgr mgr(FNotes.Fn(), Fast());
    Fill(mgr, files);
    EXPECT_EQ(RunJob(mgr, again), NOTIFY_DONE);
    std::vector<std::pair<std::string, std::string>> rest;
    // The files without a confirmation come again in list order, from offset 0 and without a
    // compare, as none of them has a recorded size.
    for (int i = 10; i < 60; ++i) rest.push_back({"D:\\Store\\c\\" + std::to_string(100 + i), contents[i]});
    EXPECT_EQ(again.Raw(), JobWire(rest, false));
}

TEST_F(SendEngine, FileCutPartWayGoesOnAtTheServersSizeWhenUnchanged) {
    const std::string content = Pattern(40 * 23552 + 777, 21);
    const std::string path = Add("rec/lecture.mp4", content);
    const std::string target = "D:\\Store\\rec\\lecture.mp4";
    TSendTimings t = Fast();
    // Lets even this small file, 942857 bytes, go on part-way.
    t.resumeMinBytes = 1;
    {
        TServerScript cut;
        cut.closeAfterData = 28; // 70% of the file
        TRecordingServer server(cut);
        TSocketMgr mgr(FNotes.Fn(), t);
        Fill(mgr, {path});
        EXPECT_EQ(RunJob(mgr, server), NOTIFY_SEND_FAILED);
    }
    EXPECT_EQ(Recorded("CW20261218093000\\rec\\lecture.mp4"), -1); // begun, not delivered
    const std::int64_t held = 27 * 23552;                          // what the server kept

    // Each case starts from a recorded begin of the send. The offset is above 0 in just one: the
    // server answers with a size within the file and the local file is as it was. A size one byte
    // too large, a size of 0, no answer or a new modification time each lead back to the start.
    struct {
        const char* what;
        std::function<void()> change; // applied to the local file or the server before the retry
        std::int64_t serverSize;
        bool answer;
        std::int64_t offset; // where the retry starts
    } cases[] = {
        {"server copy larger", [] {}, static_cast<std::int64_t>(content.size()) + 1, true, 0},
        {"server copy missing", [] {}, 0, true, 0},
        {"silent compare", [] {}, held, false, 0},
        {"unchanged", [] {}, held, true, held},
        {"local file changed",
         [&] { fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5)); }, held, true,
         0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TServerScript script;
        script.compareSize = c.serverSize;
        script.answerCompare = c.answer;
        TRecordingServer server(script);
        TSocketMgr mgr(FNotes.Fn(), t);
        mgr.FFileList = {path};
        mgr.FTotalSize = static_cast<std::int64_t>(content.size());
        mgr.FFolderJob = true;
        mgr.FTaskKey = "CW20261218093000";
        // Applied after the begun send was recorded and before the job runs, so the engine meets a
        // file that no longer matches its record.
        c.change();
        EXPECT_EQ(RunJob(mgr, server), NOTIFY_DONE);
        std::string rest = content.substr(static_cast<std::size_t>(c.offset));
        // The compare is sent in all five cases, also where its answer is not used. From offset
        // 635904 (27 blocks) there remain 306953 bytes: 13 full blocks and one of 777.
        std::string expect = CompareWire(target) + StartAtWire(target, c.offset);
        for (std::size_t pos = 0; pos < rest.size(); pos += 23552)
            expect += DataWire(target, rest.substr(pos, 23552));
        expect += END_WIRE;
        EXPECT_EQ(server.Raw(), expect);
        // The list holds local paths, and a file sent again from offset 0 is not in it.
        EXPECT_EQ(mgr.ResumedFiles(), c.offset ? std::vector<std::string>{path} : std::vector<std::string>{});
        // Confirmed whole: the next attempt skips the file, and the begun send is forgotten.
        EXPECT_EQ(Recorded("CW20261218093000\\rec\\lecture.mp4"), static_cast<std::int64_t>(content.size()));
        EXPECT_TRUE(TOneRegistry::ReadSendStarts("CW20261218093000").empty());
        // Back to the begun-but-unconfirmed state for the next case.
        TOneRegistry::DeleteTaskKey("CW20261218093000");
        TOneRegistry::AddTaskKey("CW20261218093000");
        TOneRegistry::TSendRecord start;
        start.fileKey = "CW20261218093000\\rec\\lecture.mp4";
        TFileFacts facts;
        ASSERT_TRUE(PathFactsOf(path, facts));
        // The size and modification time are what a retry compares with the file. They are read
        // anew each time, so a case that changes the time does not affect one after it.
        start.start = {static_cast<std::int64_t>(content.size()), facts.modifiedNs};
        TOneRegistry::WriteSendRecords({start});
    }
}

} // namespace

TEST_F(SendEngine, ConnectionLeavesFromTheConfiguredAddress) {
    // A plain listener is used because accept hands over the address the connection came from.
    TSocket listener = OpenSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);

    TSocketMgr mgr(FNotes.Fn(), Fast());
    // Linux treats the whole loopback range as local, so this address can be bound without any
    // set-up.
    mgr.FBindIP = "127.0.0.5"; // another PC of the school, as the server sees it
    // With an empty list the job ends without a reply from the server, which this bare listener
    // would not give.
    Fill(mgr, {});
    // Start can succeed before accept is called: the system completes the connection and keeps it
    // in the listener's queue.
    ASSERT_EQ(mgr.Start("127.0.0.1", "D:\\Store", port, Utf8Of(FBase)), 0);
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    TSocket conn = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    ASSERT_NE(conn, NO_SOCKET);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.5");
    EXPECT_TRUE(FNotes.WaitCount(1));
    mgr.Stop();
    CloseSocket(conn);

    // An address that is not this PC's cannot be bound: no connection, the log says why.
    TLog log(Utf8Of(FDir.Path()), "Dispatra_");
    InstallLogging(&log, nullptr, "Dispatra:");
    // The engine is used again after Stop with just the bind address changed; the listener is
    // still open, so the failure comes from the bind and not from a missing server.
    mgr.FBindIP = "203.0.113.77";
    EXPECT_EQ(mgr.Start("127.0.0.1", "D:\\Store", port, Utf8Of(FBase)), 1);
    InstallLogging(nullptr, nullptr, "Dispatra:");
    EXPECT_NE(ReadBytes(log.TodayFile()).find("Bind Local Address Fail---->>203.0.113.77: "),
              std::string::npos);
    CloseSocket(listener);
}
