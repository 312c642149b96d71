// The local copy engine: one file, folder trees, existing targets, failures and cancel.
#include <gtest/gtest.h>

#include "common/platform/uFileTimes.h"
#include "common/platform/uPath.h"
#include "tests/transfer/send/uSendTestKit.h"
#include "transfer/send/uCopyEngine.h"

using namespace kastrel;
using namespace kastrel::client;
using namespace kastrel::test;
namespace fs = std::filesystem;

namespace {

// Makes a symbolic link; false where the system makes none (Wine), so that the parts of a
// test that need one are skipped there. On Linux a failure fails the test.
bool Link(const fs::path& to, const fs::path& at, bool folder = false) {
    std::error_code ec;
    if (folder)
        fs::create_directory_symlink(to, at, ec);
    else
        fs::create_symlink(to, at, ec);
#ifndef _WIN32
    EXPECT_FALSE(ec) << ec.message();
#endif
    return !ec;
}
constexpr const char* NO_LINKS = "this system makes no symbolic links";

class CopyEngine : public ::testing::Test {
protected:
    CopyEngine() : FSrc(FDir.Path() / "src"), FDst(FDir.Path() / "store" / "CW1") {
        WriteBytes(FSrc / "index.xml", "<index/>");
        WriteBytes(FSrc / "a" / "b" / "c" / "deep.bin", Pattern(3 << 20, 1));
        WriteBytes(FSrc / "a" / "one.txt", "1");
        fs::create_directories(FSrc / "empty" / "inner");
    }
    int Run(const std::string& source, const std::string& target, int mode) {
        std::size_t before = FNotes.Codes().size();
        FEngine.SetJob(source, target, true, mode);
        EXPECT_TRUE(FNotes.WaitCount(before + 1));
        EXPECT_FALSE(FEngine.Pending());
        FEngine.SetJob("", "", false, COPY_MODE_NONE);
        auto codes = FNotes.Codes();
        return codes.size() > before ? codes[before] : -1;
    }
    void ExpectCopied(const fs::path& target) {
        EXPECT_EQ(ReadBytes(target / "index.xml"), "<index/>");
        EXPECT_EQ(ReadBytes(target / "a" / "b" / "c" / "deep.bin"), Pattern(3 << 20, 1));
        EXPECT_EQ(ReadBytes(target / "a" / "one.txt"), "1");
        EXPECT_TRUE(fs::is_directory(target / "empty" / "inner"));
    }
    static std::size_t PartFiles(const fs::path& dir) {
        std::size_t n = 0;
        for (auto& e : fs::recursive_directory_iterator(dir))
            if (Utf8Of(e.path().filename()).find(".kastrel-part") != std::string::npos) ++n;
        return n;
    }

    TTempDir FDir{"copy"};
    fs::path FSrc, FDst;
    TNotes FNotes;
    TCopyFileThread FEngine{FNotes.Fn()};
};

TEST_F(CopyEngine, FolderTreeIsCopiedWithEmptyFoldersAtAnyDepth) {
    EXPECT_EQ(Run(Utf8Of(FSrc), Utf8Of(FDst), COPY_MODE_FOLDER), NOTIFY_DONE);
    ExpectCopied(FDst);
    EXPECT_EQ(PartFiles(FDst), 0u);
    // A copy carries its source's modification time, to the system's finest step.
    TFileFacts source, copy;
    ASSERT_TRUE(PathFactsOf(Utf8Of(FSrc / "a/b/c/deep.bin"), source));
    ASSERT_TRUE(PathFactsOf(Utf8Of(FDst / "a/b/c/deep.bin"), copy));
    EXPECT_EQ(copy.modifiedNs, source.modifiedNs);
}

TEST_F(CopyEngine, TrailingSeparatorOnTheSourceCopiesToTheSamePaths) {
    EXPECT_EQ(Run(Utf8Of(FSrc) + "/", Utf8Of(FDst), COPY_MODE_FOLDER), NOTIFY_DONE);
    ExpectCopied(FDst);
    EXPECT_FALSE(fs::exists(FDst / "src"));
}

TEST_F(CopyEngine, ExistingTargetFilesAreKeptAndTheCopyStillSucceeds) {
    WriteBytes(FDst / "a" / "one.txt", "already here");
    EXPECT_EQ(Run(Utf8Of(FSrc), Utf8Of(FDst), COPY_MODE_FOLDER), NOTIFY_DONE);
    EXPECT_EQ(ReadBytes(FDst / "a" / "one.txt"), "already here");
    EXPECT_EQ(ReadBytes(FDst / "index.xml"), "<index/>");
}

TEST_F(CopyEngine, AFileThatCannotBeCopiedFailsTheFolderJob) {
    // A file where the tree needs a folder: the sub-tree cannot be written.
    WriteBytes(FDst / "a" / "b", "in the way");
    EXPECT_EQ(Run(Utf8Of(FSrc), Utf8Of(FDst), COPY_MODE_FOLDER), NOTIFY_COPY_FAILED);
    EXPECT_FALSE(fs::exists(FDst / "a" / "b" / "c" / "deep.bin"));
    // A source entry that is no regular file cannot be copied either.
    fs::remove_all(FDst);
    if (!Link(FDir.Path() / "nowhere", FSrc / "dangling")) GTEST_SKIP() << NO_LINKS;
    EXPECT_EQ(Run(Utf8Of(FSrc), Utf8Of(FDst), COPY_MODE_FOLDER), NOTIFY_COPY_FAILED);
}

TEST_F(CopyEngine, SingleFileCopiesOnceAndRefusesAnExistingTarget) {
    fs::create_directories(FDst);
    const std::string target = Utf8Of(FDst / "deep.bin");
    EXPECT_EQ(Run(Utf8Of(FSrc / "a/b/c/deep.bin"), target, COPY_MODE_FILE), NOTIFY_DONE);
    EXPECT_EQ(ReadBytes(target), Pattern(3 << 20, 1));
    WriteBytes(FSrc / "other.bin", "other");
    EXPECT_EQ(Run(Utf8Of(FSrc / "other.bin"), target, COPY_MODE_FILE), NOTIFY_COPY_FAILED);
    EXPECT_EQ(ReadBytes(target), Pattern(3 << 20, 1));
    EXPECT_EQ(Run(Utf8Of(FSrc / "missing.bin"), Utf8Of(FDst / "m.bin"), COPY_MODE_FILE), NOTIFY_COPY_FAILED);
    EXPECT_EQ(Run(Utf8Of(FDir.Path() / "no-such-folder"), Utf8Of(FDst), COPY_MODE_FOLDER),
              NOTIFY_COPY_FAILED);
}

// The retry of a single-file task after a refused registration copies to the same place
// again: its own earlier copy counts as copied; a file of the same size but other bytes,
// or a link at the target, does not.
TEST_F(CopyEngine, SingleFileRetryFindsItsOwnCopy) {
    fs::create_directories(FDst);
    const std::string source = Utf8Of(FSrc / "a/b/c/deep.bin");
    const std::string target = Utf8Of(FDst / "deep.bin");
    EXPECT_EQ(Run(source, target, COPY_MODE_FILE), NOTIFY_DONE);
    EXPECT_EQ(Run(source, target, COPY_MODE_FILE), NOTIFY_DONE);
    std::string changed = Pattern(3 << 20, 1);
    changed[(3 << 20) - 1] ^= 1;
    WriteBytes(FDst / "same-size.bin", changed);
    EXPECT_EQ(Run(source, Utf8Of(FDst / "same-size.bin"), COPY_MODE_FILE), NOTIFY_COPY_FAILED);
    if (!Link(PathOf(source), FDst / "link.bin")) GTEST_SKIP() << NO_LINKS;
    EXPECT_EQ(Run(source, Utf8Of(FDst / "link.bin"), COPY_MODE_FILE), NOTIFY_COPY_FAILED);
}

// A retry into the task's own folder after the source changed: the changed files are copied
// again (size or time differs), the unchanged ones are left as they are.
TEST_F(CopyEngine, ChangedSourceFilesAreCopiedAgainWhenAsked) {
    FEngine.SetReplaceChanged(true);
    EXPECT_EQ(Run(Utf8Of(FSrc), Utf8Of(FDst), COPY_MODE_FOLDER), NOTIFY_DONE);
    const auto deepTime = fs::last_write_time(FDst / "a/b/c/deep.bin");
    WriteBytes(FSrc / "a" / "one.txt", "longer now"); // another size
    WriteBytes(FSrc / "index.xml", "<INDEX>");        // the same size, another time
    fs::last_write_time(FSrc / "index.xml",
                        fs::last_write_time(FSrc / "index.xml") + std::chrono::seconds(5));
    EXPECT_EQ(Run(Utf8Of(FSrc), Utf8Of(FDst), COPY_MODE_FOLDER), NOTIFY_DONE);
    EXPECT_EQ(ReadBytes(FDst / "a" / "one.txt"), "longer now");
    EXPECT_EQ(ReadBytes(FDst / "index.xml"), "<INDEX>");
    EXPECT_EQ(fs::last_write_time(FDst / "a/b/c/deep.bin"), deepTime);
    EXPECT_EQ(PartFiles(FDst), 0u);

    const std::string one = Utf8Of(FDst / "one.bin");
    EXPECT_EQ(Run(Utf8Of(FSrc / "a" / "one.txt"), one, COPY_MODE_FILE), NOTIFY_DONE);
    WriteBytes(FSrc / "a" / "one.txt", "changed again");
    EXPECT_EQ(Run(Utf8Of(FSrc / "a" / "one.txt"), one, COPY_MODE_FILE), NOTIFY_DONE);
    EXPECT_EQ(ReadBytes(one), "changed again");
    // What is not a regular file at the target is never replaced.
    if (!Link(FSrc / "index.xml", FDst / "link.xml")) GTEST_SKIP() << NO_LINKS;
    EXPECT_EQ(Run(Utf8Of(FSrc / "a" / "one.txt"), Utf8Of(FDst / "link.xml"), COPY_MODE_FILE),
              NOTIFY_COPY_FAILED);
    EXPECT_TRUE(fs::is_symlink(FDst / "link.xml"));
}

// A link to a folder inside a course is left out (it may loop or lead out of the course);
// links to files are copied as files.
TEST_F(CopyEngine, FolderLinksAreSkipped) {
    if (!Link(FSrc / "a", FSrc / "loop", true)) GTEST_SKIP() << NO_LINKS;
    ASSERT_TRUE(Link(FSrc, FSrc / "a" / "up", true));
    ASSERT_TRUE(Link(FSrc / "a" / "one.txt", FSrc / "one-link.txt"));
    EXPECT_EQ(Run(Utf8Of(FSrc), Utf8Of(FDst), COPY_MODE_FOLDER), NOTIFY_DONE);
    ExpectCopied(FDst);
    EXPECT_FALSE(fs::exists(fs::symlink_status(FDst / "loop")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(FDst / "a" / "up")));
    EXPECT_EQ(ReadBytes(FDst / "one-link.txt"), "1");
}

TEST_F(CopyEngine, UnknownModeFailsAndAnEmptyTargetStaysPending) {
    EXPECT_EQ(Run(Utf8Of(FSrc), Utf8Of(FDst), 5), NOTIFY_COPY_FAILED);
    FEngine.SetJob(Utf8Of(FSrc), "", true, COPY_MODE_FOLDER);
    EXPECT_FALSE(FNotes.WaitCount(2, std::chrono::milliseconds(100))); // nothing happens
    EXPECT_TRUE(FEngine.Pending());
    // The slot takes the next job as usual.
    EXPECT_EQ(Run(Utf8Of(FSrc), Utf8Of(FDst), COPY_MODE_FOLDER), NOTIFY_DONE);
}

TEST_F(CopyEngine, CancelFailsEveryCopyAndLeavesNoPartialFile) {
    FEngine.SetCancel(1);
    fs::create_directories(FDst);
    EXPECT_EQ(Run(Utf8Of(FSrc / "index.xml"), Utf8Of(FDst / "index.xml"), COPY_MODE_FILE),
              NOTIFY_COPY_FAILED);
    EXPECT_EQ(Run(Utf8Of(FSrc), Utf8Of(FDst), COPY_MODE_FOLDER), NOTIFY_COPY_FAILED);
    EXPECT_FALSE(fs::exists(FDst / "index.xml"));
    EXPECT_EQ(PartFiles(FDst), 0u);
    FEngine.SetCancel(0);
    EXPECT_EQ(Run(Utf8Of(FSrc), Utf8Of(FDst), COPY_MODE_FOLDER), NOTIFY_DONE);
    ExpectCopied(FDst);
}

} // namespace
