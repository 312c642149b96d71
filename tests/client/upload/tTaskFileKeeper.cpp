// The keeper of the task file: changes go to the journal beside it, the file is rewritten now
// and then, and a restart finds every change that was made durable.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "client/upload/uCourseInfoFile.h"
#include "common/uFileUtil.h"
#include "tests/client/upload/uUploadFakes.h"

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace kastrel::client;
using namespace kastrel::testing;

namespace {

std::string Text(int i) {
    return "RoomName=R&IP=10.0.0.2&Port=80&Path=/rec/c" + std::to_string(i) +
           "&ArrangeDate=2013-10-15&CWName=";
}

std::vector<std::string> Values(const std::map<std::uint64_t, std::string>& model) {
    std::vector<std::string> out;
    for (const auto& [k, v] : model) out.push_back(v);
    return out;
}

class TaskFileKeeperTest : public ::testing::Test {
protected:
    TTempFolder tmp;
    std::string file = tmp.Sub("CourseInfo.xml");
    std::vector<std::string> Reload() { return TTaskFileKeeper(file).Load(); }
};

} // namespace

TEST_F(TaskFileKeeperTest, AnOldTaskFileWithoutJournalLoadsAsBefore) {
    kastrel::WriteFileAtomic(file,
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CourseInfo>\n  <CourseIndex>\n"
                             "    <Info>" +
                                 Text(1) +
                                 "</Info>\n    <Info>a &amp; b</Info>\n"
                                 "  </CourseIndex>\n</CourseInfo>\n");
    const std::vector<std::string> expected = {Text(1), "a & b"};
    EXPECT_EQ(Reload(), expected);
    EXPECT_FALSE(std::filesystem::exists(TaskJournalName(file)));

    // Taken over, the same tasks come back, and the file keeps its format.
    TTaskFileKeeper keeper(file);
    keeper.Load();
    ASSERT_EQ(keeper.Reset({{7, Text(1)}, {9, "a & b"}}), "");
    EXPECT_TRUE(std::filesystem::exists(keeper.JournalName()));
    EXPECT_EQ(Reload(), expected);
    EXPECT_NE(kastrel::ReadFile(file).find("<Info>a &amp; b</Info>"), std::string::npos);
}

// A file that is no task file restores nothing, and the first write does not destroy it.
TEST_F(TaskFileKeeperTest, AFileThatIsNoTaskFileIsKeptAside) {
    const std::string broken = "<CourseInfo><CourseIndex><Info>" + Text(1) + "</Info>";
    kastrel::WriteFileAtomic(file, broken);
    TTaskFileKeeper keeper(file);
    EXPECT_TRUE(keeper.Load().empty());
    ASSERT_EQ(keeper.Reset({{1, Text(2)}}), "");
    EXPECT_EQ(kastrel::ReadFile(file + ".unreadable"), broken);
    EXPECT_EQ(Reload(), std::vector<std::string>{Text(2)});
}

TEST_F(TaskFileKeeperTest, ChangesReachTheJournalAtFlushAndTheFileOnlyAtARewrite) {
    TTaskFileKeeper keeper(file);
    keeper.Load();
    ASSERT_EQ(keeper.Reset({{1, Text(1)}, {2, Text(2)}}), "");
    const std::string written = kastrel::ReadFile(file);
    keeper.Put(3, Text(3));
    keeper.Put(1, Text(1) + "CW1");
    keeper.Remove(2);
    keeper.Put(2, Text(2));
    keeper.Remove(2);
    EXPECT_EQ(Reload(), (std::vector<std::string>{Text(1), Text(2)})); // not durable yet
    ASSERT_EQ(keeper.Flush(), "");
    EXPECT_FALSE(keeper.Pending());
    EXPECT_EQ(kastrel::ReadFile(file), written);
    EXPECT_EQ(Reload(), (std::vector<std::string>{Text(1) + "CW1", Text(3)}));

    // What is stored already records nothing.
    const auto size = std::filesystem::file_size(keeper.JournalName());
    keeper.Put(3, Text(3));
    keeper.Remove(99);
    EXPECT_FALSE(keeper.Pending());
    ASSERT_EQ(keeper.Flush(), "");
    EXPECT_EQ(std::filesystem::file_size(keeper.JournalName()), size);

    ASSERT_EQ(keeper.Compact(), "");
    EXPECT_NE(kastrel::ReadFile(file), written);
    EXPECT_EQ(Reload(), (std::vector<std::string>{Text(1) + "CW1", Text(3)}));
}

// The journal cut anywhere in its last record (a crash in the middle of an append), or
// followed by garbage: that record goes, every one before it stays.
TEST_F(TaskFileKeeperTest, ARecordCutShortIsDroppedAndTheRestKept) {
    {
        TTaskFileKeeper keeper(file);
        keeper.Load();
        ASSERT_EQ(keeper.Reset({{1, Text(1)}}), "");
        keeper.Put(2, Text(2));
        ASSERT_EQ(keeper.Flush(), "");
        keeper.Put(3, Text(3));
        ASSERT_EQ(keeper.Flush(), "");
    }
    const std::string journal = TaskJournalName(file);
    const std::string whole = kastrel::ReadFile(journal);
    const std::size_t last = EncodeJournalRecord({TJournalRecord::Put, 3, Text(3)}).size();
    ASSERT_EQ(whole.substr(whole.size() - last), EncodeJournalRecord({TJournalRecord::Put, 3, Text(3)}));
    const std::vector<std::string> kept = {Text(1), Text(2)};
    struct TCase {
        const char* what;
        std::string bytes;
        std::vector<std::string> expected;
    };
    std::string flipped = whole;
    flipped[whole.size() - 5] ^= 0x20;
    const TCase cases[] = {
        {"final newline missing", whole.substr(0, whole.size() - 1), kept},
        {"text cut short", whole.substr(0, whole.size() - 10), kept},
        {"header cut short", whole.substr(0, whole.size() - last + 4), kept},
        {"only the header", whole.substr(0, whole.size() - last + 20), kept},
        {"a byte of the text changed", flipped, kept},
        {"garbage after the last record", whole + "P 4 999", {Text(1), Text(2), Text(3)}},
        {"zeros after the last record", whole + std::string(512, '\0'), {Text(1), Text(2), Text(3)}},
    };
    for (const auto& c : cases) {
        kastrel::WriteFileAtomic(journal, c.bytes);
        EXPECT_EQ(Reload(), c.expected) << c.what;
    }

    // Taken over after such a crash, the file holds what was kept and the journal starts anew.
    kastrel::WriteFileAtomic(journal, whole.substr(0, whole.size() - 3));
    TTaskFileKeeper keeper(file);
    std::vector<std::pair<std::uint64_t, std::string>> tasks;
    std::uint64_t key = 0;
    for (const auto& t : keeper.Load()) tasks.emplace_back(++key, t);
    ASSERT_EQ(keeper.Reset(tasks), "");
    keeper.Put(10, Text(10));
    ASSERT_EQ(keeper.Flush(), "");
    EXPECT_EQ(Reload(), (std::vector<std::string>{Text(1), Text(2), Text(10)}));
}

// Rewrites come on their own as the journal grows; whatever they interleave with, a restart
// finds the list as it was. A rewrite cut short between the new file and the new journal
// leaves a journal that belongs to the old file: it is not applied, and nothing is lost.
TEST_F(TaskFileKeeperTest, RewritesKeepEveryTask) {
    TTaskFileKeeper keeper(file, TTaskFileLimits{1, 1});
    keeper.Load();
    ASSERT_EQ(keeper.Reset({}), "");
    std::map<std::uint64_t, std::string> model;
    int rewrites = 0;
    std::string lastFile = kastrel::ReadFile(file);
    for (int i = 1; i <= 300; ++i) {
        model[i] = Text(i);
        keeper.Put(i, Text(i));
        if (i % 3 == 0) {
            model[i - 1] += "CW";
            keeper.Put(i - 1, model[i - 1]);
        }
        if (i % 5 == 0) {
            model.erase(i - 4);
            keeper.Remove(i - 4);
        }
        ASSERT_EQ(keeper.Flush(), "");
        const std::string now = kastrel::ReadFile(file);
        if (now != lastFile) ++rewrites;
        lastFile = now;
    }
    EXPECT_GT(rewrites, 3);
    EXPECT_LT(rewrites, 60); // the journal grows past the file before each one
    EXPECT_EQ(keeper.Count(), model.size());
    EXPECT_EQ(Reload(), Values(model));

    ASSERT_EQ(keeper.Compact(), "");
    keeper.Put(300, "A");
    ASSERT_EQ(keeper.Flush(), "");
    const std::string oldJournal = kastrel::ReadFile(keeper.JournalName());
    keeper.Put(300, "B");
    model[300] = "B";
    ASSERT_EQ(keeper.Compact(), "");
    keeper.Load(); // lets go of its journal (Windows replaces no open file)
    kastrel::WriteFileAtomic(keeper.JournalName(), oldJournal);
    EXPECT_EQ(Reload(), Values(model));
}

#ifndef _WIN32
// A child process adds tasks and reports each one made durable; killed at an arbitrary point
// (in an append, a rewrite or between them), every task it reported is there after it.
TEST_F(TaskFileKeeperTest, EveryAcknowledgedTaskSurvivesAKill) {
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(acks[0]);
        TTaskFileKeeper keeper(file, TTaskFileLimits{4096, 64});
        keeper.Load();
        if (!keeper.Reset({}).empty()) ::_exit(2);
        for (int i = 1;; ++i) {
            keeper.Put(static_cast<std::uint64_t>(i), Text(i));
            if (!keeper.Flush().empty()) ::_exit(3);
            if (::write(acks[1], &i, sizeof i) != sizeof i) ::_exit(4);
        }
    }
    ::close(acks[1]);
    int acked = 0;
    for (int n; acked < 500 && ::read(acks[0], &n, sizeof n) == sizeof n;) acked = n;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(acks[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
    ASSERT_EQ(acked, 500);

    const auto back = Reload();
    ASSERT_GE(back.size(), static_cast<std::size_t>(acked));
    for (std::size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], Text(static_cast<int>(i) + 1)) << i;
}

// A full disk in the middle of an append: the piece written is cut off again, so the changes
// that follow (and the failed one, tried again) are read back after it.
TEST_F(TaskFileKeeperTest, AFailedAppendLeavesNoPieceBehind) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        TTaskFileKeeper keeper(file);
        keeper.Load();
        if (!keeper.Reset({{1, Text(1)}}).empty()) ::_exit(2);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        const rlim_t unlimited = limit.rlim_cur;
        limit.rlim_cur = std::filesystem::file_size(keeper.JournalName()) + 20; // room for a piece
        ::setrlimit(RLIMIT_FSIZE, &limit);
        keeper.Put(2, Text(2) + std::string(200, 'x'));
        if (keeper.Flush().empty()) ::_exit(3);
        limit.rlim_cur = unlimited;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        keeper.Put(3, Text(3));
        ::_exit(keeper.Flush().empty() ? 0 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Reload(), (std::vector<std::string>{Text(1), Text(2) + std::string(200, 'x'), Text(3)}));
}
#endif
