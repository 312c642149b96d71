// The local copy engine: one file, folder trees, existing targets, failures and cancel.
#include <gtest/gtest.h>

#include "tests/transfer/send/uSendTestKit.h"
#include "transfer/send/uCopyEngine.h"

using namespace kastrel;
using namespace kastrel::client;
using namespace kastrel::test;
namespace fs = std::filesystem;

namespace {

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
            if (e.path().filename().string().find(".kastrel-part") != std::string::npos) ++n;
        return n;
    }

    TTempDir FDir{"copy"};
    fs::path FSrc, FDst;
    TNotes FNotes;
    TCopyFileThread FEngine{FNotes.Fn()};
};

TEST_F(CopyEngine, FolderTreeIsCopiedWithEmptyFoldersAtAnyDepth) {
    EXPECT_EQ(Run(FSrc.string(), FDst.string(), COPY_MODE_FOLDER), NOTIFY_DONE);
    ExpectCopied(FDst);
    EXPECT_EQ(PartFiles(FDst), 0u);
}

TEST_F(CopyEngine, TrailingSeparatorOnTheSourceCopiesToTheSamePaths) {
    EXPECT_EQ(Run(FSrc.string() + "/", FDst.string(), COPY_MODE_FOLDER), NOTIFY_DONE);
    ExpectCopied(FDst);
    EXPECT_FALSE(fs::exists(FDst / "src"));
}

TEST_F(CopyEngine, ExistingTargetFilesAreKeptAndTheCopyStillSucceeds) {
    WriteBytes(FDst / "a" / "one.txt", "already here");
    EXPECT_EQ(Run(FSrc.string(), FDst.string(), COPY_MODE_FOLDER), NOTIFY_DONE);
    EXPECT_EQ(ReadBytes(FDst / "a" / "one.txt"), "already here");
    EXPECT_EQ(ReadBytes(FDst / "index.xml"), "<index/>");
}

TEST_F(CopyEngine, AFileThatCannotBeCopiedFailsTheFolderJob) {
    // A file where the tree needs a folder: the sub-tree cannot be written.
    WriteBytes(FDst / "a" / "b", "in the way");
    EXPECT_EQ(Run(FSrc.string(), FDst.string(), COPY_MODE_FOLDER), NOTIFY_COPY_FAILED);
    EXPECT_FALSE(fs::exists(FDst / "a" / "b" / "c" / "deep.bin"));
    // A source entry that is no regular file cannot be copied either.
    fs::remove_all(FDst);
    fs::create_symlink(FDir.Path() / "nowhere", FSrc / "dangling");
    EXPECT_EQ(Run(FSrc.string(), FDst.string(), COPY_MODE_FOLDER), NOTIFY_COPY_FAILED);
}

TEST_F(CopyEngine, SingleFileCopiesOnceAndRefusesAnExistingTarget) {
    fs::create_directories(FDst);
    const std::string target = (FDst / "deep.bin").string();
    EXPECT_EQ(Run((FSrc / "a/b/c/deep.bin").string(), target, COPY_MODE_FILE), NOTIFY_DONE);
    EXPECT_EQ(ReadBytes(target), Pattern(3 << 20, 1));
    WriteBytes(FSrc / "other.bin", "other");
    EXPECT_EQ(Run((FSrc / "other.bin").string(), target, COPY_MODE_FILE), NOTIFY_COPY_FAILED);
    EXPECT_EQ(ReadBytes(target), Pattern(3 << 20, 1));
    EXPECT_EQ(Run((FSrc / "missing.bin").string(), (FDst / "m.bin").string(), COPY_MODE_FILE),
              NOTIFY_COPY_FAILED);
    EXPECT_EQ(Run((FDir.Path() / "no-such-folder").string(), FDst.string(), COPY_MODE_FOLDER),
              NOTIFY_COPY_FAILED);
}

// The retry of a single-file task after a refused registration copies to the same place
// again: its own earlier copy counts as copied; a file of the same size but other bytes,
// or a link at the target, does not.
TEST_F(CopyEngine, SingleFileRetryFindsItsOwnCopy) {
    fs::create_directories(FDst);
    const std::string source = (FSrc / "a/b/c/deep.bin").string();
    const std::string target = (FDst / "deep.bin").string();
    EXPECT_EQ(Run(source, target, COPY_MODE_FILE), NOTIFY_DONE);
    EXPECT_EQ(Run(source, target, COPY_MODE_FILE), NOTIFY_DONE);
    std::string changed = Pattern(3 << 20, 1);
    changed[(3 << 20) - 1] ^= 1;
    WriteBytes(FDst / "same-size.bin", changed);
    EXPECT_EQ(Run(source, (FDst / "same-size.bin").string(), COPY_MODE_FILE), NOTIFY_COPY_FAILED);
    fs::create_symlink(source, FDst / "link.bin");
    EXPECT_EQ(Run(source, (FDst / "link.bin").string(), COPY_MODE_FILE), NOTIFY_COPY_FAILED);
}

// A retry into the task's own folder after the source changed: the changed files are copied
// again (size or time differs), the unchanged ones are left as they are.
TEST_F(CopyEngine, ChangedSourceFilesAreCopiedAgainWhenAsked) {
    FEngine.SetReplaceChanged(true);
    EXPECT_EQ(Run(FSrc.string(), FDst.string(), COPY_MODE_FOLDER), NOTIFY_DONE);
    const auto deepTime = fs::last_write_time(FDst / "a/b/c/deep.bin");
    WriteBytes(FSrc / "a" / "one.txt", "longer now"); // another size
    WriteBytes(FSrc / "index.xml", "<INDEX>");        // the same size, another time
    fs::last_write_time(FSrc / "index.xml",
                        fs::last_write_time(FSrc / "index.xml") + std::chrono::seconds(5));
    EXPECT_EQ(Run(FSrc.string(), FDst.string(), COPY_MODE_FOLDER), NOTIFY_DONE);
    EXPECT_EQ(ReadBytes(FDst / "a" / "one.txt"), "longer now");
    EXPECT_EQ(ReadBytes(FDst / "index.xml"), "<INDEX>");
    EXPECT_EQ(fs::last_write_time(FDst / "a/b/c/deep.bin"), deepTime);
    EXPECT_EQ(PartFiles(FDst), 0u);

    const std::string one = (FDst / "one.bin").string();
    EXPECT_EQ(Run((FSrc / "a" / "one.txt").string(), one, COPY_MODE_FILE), NOTIFY_DONE);
    WriteBytes(FSrc / "a" / "one.txt", "changed again");
    EXPECT_EQ(Run((FSrc / "a" / "one.txt").string(), one, COPY_MODE_FILE), NOTIFY_DONE);
    EXPECT_EQ(ReadBytes(one), "changed again");
    // What is not a regular file at the target is never replaced.
    fs::create_symlink(FSrc / "index.xml", FDst / "link.xml");
    EXPECT_EQ(Run((FSrc / "a" / "one.txt").string(), (FDst / "link.xml").string(), COPY_MODE_FILE),
              NOTIFY_COPY_FAILED);
    EXPECT_TRUE(fs::is_symlink(FDst / "link.xml"));
}

// A link to a folder inside a course is left out (it may loop or lead out of the course);
// links to files are copied as files.
TEST_F(CopyEngine, FolderLinksAreSkipped) {
    fs::create_directory_symlink(FSrc / "a", FSrc / "loop");
    fs::create_directory_symlink(FSrc, FSrc / "a" / "up");
    fs::create_symlink(FSrc / "a" / "one.txt", FSrc / "one-link.txt");
    EXPECT_EQ(Run(FSrc.string(), FDst.string(), COPY_MODE_FOLDER), NOTIFY_DONE);
    ExpectCopied(FDst);
    EXPECT_FALSE(fs::exists(fs::symlink_status(FDst / "loop")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(FDst / "a" / "up")));
    EXPECT_EQ(ReadBytes(FDst / "one-link.txt"), "1");
}

TEST_F(CopyEngine, UnknownModeFailsAndAnEmptyTargetStaysPending) {
    EXPECT_EQ(Run(FSrc.string(), FDst.string(), 5), NOTIFY_COPY_FAILED);
    FEngine.SetJob(FSrc.string(), "", true, COPY_MODE_FOLDER);
    EXPECT_FALSE(FNotes.WaitCount(2, std::chrono::milliseconds(100))); // nothing happens
    EXPECT_TRUE(FEngine.Pending());
    // The slot takes the next job as usual.
    EXPECT_EQ(Run(FSrc.string(), FDst.string(), COPY_MODE_FOLDER), NOTIFY_DONE);
}

TEST_F(CopyEngine, CancelFailsEveryCopyAndLeavesNoPartialFile) {
    FEngine.SetCancel(1);
    fs::create_directories(FDst);
    EXPECT_EQ(Run((FSrc / "index.xml").string(), (FDst / "index.xml").string(), COPY_MODE_FILE),
              NOTIFY_COPY_FAILED);
    EXPECT_EQ(Run(FSrc.string(), FDst.string(), COPY_MODE_FOLDER), NOTIFY_COPY_FAILED);
    EXPECT_FALSE(fs::exists(FDst / "index.xml"));
    EXPECT_EQ(PartFiles(FDst), 0u);
    FEngine.SetCancel(0);
    EXPECT_EQ(Run(FSrc.string(), FDst.string(), COPY_MODE_FOLDER), NOTIFY_DONE);
    ExpectCopied(FDst);
}

} // namespace
