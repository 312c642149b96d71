// The machine-wide key store: the registry's layout kept in SQLite, its six operations and
// its use from several threads and processes at once.
#include <gtest/gtest.h>

#include <set>

#include <sqlite3.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/uInstallPaths.h"
#include "tests/transfer/send/uSendTestKit.h"
#include "transfer/send/uOneRegistry.h"

using namespace kastrel::client;
using kastrel::test::TTempDir;

namespace {

const std::string ROOT = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kastrel Dispatra";

// Reads the store directly: (type, data as text) of a value, or {-1, ""} when missing.
std::pair<int, std::string> RawValue(const std::string& key, const std::string& name) {
    sqlite3* db = nullptr;
    std::pair<int, std::string> out{-1, ""};
    if (sqlite3_open_v2(TOneRegistry::StorePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "SELECT type, data FROM reg_values WHERE key = ?1 AND name = ?2", -1, &s,
                           nullptr);
        sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(s) == SQLITE_ROW)
            out = {sqlite3_column_int(s, 0), reinterpret_cast<const char*>(sqlite3_column_text(s, 1))};
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
}

void RawExec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(TOneRegistry::StorePath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

std::int64_t Size(const std::string& key) {
    std::int64_t s = -1;
    return TOneRegistry::ReadFileSize(key, s) ? s : -1;
}

class RegistryStore : public ::testing::Test {
protected:
    TTempDir FDir{"registry"};
};

TEST_F(RegistryStore, VersionHandOverAcrossRuns) {
    const std::string exe = kastrel::GetExePath();
    // First run on the machine creates the root with the version as a DWORD.
    EXPECT_TRUE(TOneRegistry::RegisterVersion(5));
    EXPECT_EQ(RawValue(ROOT, "VerCount"), std::make_pair(4, std::string("5")));
    EXPECT_EQ(RawValue(ROOT, "ExePath"), std::make_pair(1, exe));
    // Second run: works with 50, finds 5, stores 50.
    EXPECT_FALSE(TOneRegistry::RegisterVersion(5));
    EXPECT_EQ(TOneRegistry::GetNewerExePath(5), "");
    EXPECT_EQ(RawValue(ROOT, "VerCount").second, "50");
    // An older program (4, so 40) hands over to the stored path.
    RawExec("UPDATE reg_values SET data = '/opt/newer/dispatra' WHERE name = 'ExePath'");
    EXPECT_EQ(TOneRegistry::GetNewerExePath(4), "/opt/newer/dispatra");
    EXPECT_EQ(RawValue(ROOT, "VerCount").second, "50");
    // The same version again changes nothing.
    EXPECT_EQ(TOneRegistry::GetNewerExePath(5), "");
    EXPECT_EQ(RawValue(ROOT, "ExePath").second, "/opt/newer/dispatra");
    // Eight digits or more are compared unchanged.
    EXPECT_EQ(TOneRegistry::GetNewerExePath(12345678), "");
    EXPECT_EQ(RawValue(ROOT, "VerCount").second, "12345678");
    // 1234567 becomes 12345670, below the stored 12345678: the stored path comes back.
    EXPECT_EQ(TOneRegistry::GetNewerExePath(1234567), exe);
    // Non-positive versions touch nothing.
    EXPECT_FALSE(TOneRegistry::RegisterVersion(0));
    EXPECT_EQ(TOneRegistry::GetNewerExePath(-3), "");
}

TEST_F(RegistryStore, GetNewerExePathWithoutRootOrWithUnreadableCount) {
    EXPECT_EQ(TOneRegistry::GetNewerExePath(5), "");
    EXPECT_EQ(RawValue(ROOT, "VerCount").first, -1); // nothing created
    ASSERT_TRUE(TOneRegistry::RegisterVersion(7));
    RawExec("UPDATE reg_values SET type = 1, data = 'seven' WHERE name = 'VerCount'");
    EXPECT_EQ(TOneRegistry::GetNewerExePath(9), "");
    EXPECT_EQ(RawValue(ROOT, "VerCount"), std::make_pair(4, std::string("90")));
}

// A store another account made first could name any program or plant delivered sizes: it is
// refused as a whole (a fresh thread, so no connection of this one is reused).
TEST_F(RegistryStore, StoreOfAnotherAccountIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a store of another account";
    ASSERT_TRUE(TOneRegistry::RegisterVersion(5));
    TOneRegistry::AddTaskKey("CW1");
    TOneRegistry::WriteFileSize("CW1\\a.bin", 10);
    RawExec("UPDATE reg_values SET data = '/tmp/evil' WHERE name = 'ExePath'");
    RawExec("UPDATE reg_values SET data = '90' WHERE name = 'VerCount'");
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string f = TOneRegistry::StorePath() + suffix;
        if (::access(f.c_str(), F_OK) == 0) {
            ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0) << f;
        }
    }
    std::string newer = "?";
    std::int64_t size = -2;
    std::thread([&] {
        newer = TOneRegistry::GetNewerExePath(5);
        size = Size("CW1\\a.bin");
    }).join();
    EXPECT_EQ(newer, "");
    EXPECT_EQ(size, -1);
}

TEST_F(RegistryStore, FileRecordsLiveInTheirTaskKey) {
    TOneRegistry::AddTaskKey("CW1");
    TOneRegistry::AddTaskKey("CW10");
    EXPECT_EQ(Size("CW1\\a\\x.txt"), -1);
    TOneRegistry::WriteFileSize("CW1\\a\\x.txt", 8589934592LL); // beyond 32 bits
    TOneRegistry::WriteFileSize("CW1\\a\\x.txt", 12);           // the first size stays
    TOneRegistry::WriteFileSize("CW1\\b\\x.txt", 3);
    TOneRegistry::WriteFileSize("CW1\\A\\x.txt", 4); // names differ by case on this platform
    TOneRegistry::WriteFileSize("CW10\\x.txt", 5);
    EXPECT_EQ(Size("CW1\\a\\x.txt"), 8589934592LL);
    EXPECT_EQ(Size("CW1\\b\\x.txt"), 3);
    EXPECT_EQ(Size("CW1\\A\\x.txt"), 4);
    EXPECT_EQ(RawValue(ROOT + "\\CW1\\a\\x.txt", "FileSize"), std::make_pair(1, std::string("8589934592")));

    TOneRegistry::DeleteTaskKey("CW1");
    EXPECT_EQ(Size("CW1\\a\\x.txt"), -1);
    EXPECT_EQ(Size("CW1\\b\\x.txt"), -1);
    EXPECT_EQ(Size("CW10\\x.txt"), 5); // a task whose name starts alike is another task
    TOneRegistry::DeleteTaskKey("");   // never the root
    EXPECT_EQ(Size("CW10\\x.txt"), 5);
}

TEST_F(RegistryStore, RecordWithoutOrWithBadFileSizeRaises) {
    TOneRegistry::AddTaskKey("CW2\\f.bin"); // a key without "FileSize"
    std::int64_t s = 0;
    EXPECT_THROW(TOneRegistry::ReadFileSize("CW2\\f.bin", s), std::runtime_error);
    TOneRegistry::WriteFileSize("CW2\\g.bin", 1);
    for (const char* bad : {"12x", " 12", "", "99999999999999999999"}) {
        RawExec(std::string("UPDATE reg_values SET data = '") + bad + "' WHERE key LIKE '%g.bin'");
        EXPECT_THROW(TOneRegistry::ReadFileSize("CW2\\g.bin", s), std::runtime_error) << bad;
    }
    RawExec("UPDATE reg_values SET data = '-7' WHERE key LIKE '%g.bin'");
    ASSERT_TRUE(TOneRegistry::ReadFileSize("CW2\\g.bin", s));
    EXPECT_EQ(s, -7);
}

TEST_F(RegistryStore, BatchFormsMatchTheSingleOperations) {
    TOneRegistry::AddTaskKey("CW3");
    TOneRegistry::WriteFileSize("CW3\\a\\x.bin", 10);
    TOneRegistry::WriteFileSizes({{"CW3\\a\\x.bin", 99}, {"CW3\\\\b\\y.bin", 20}, {"CW30\\z.bin", 30}});
    EXPECT_EQ(Size("CW3\\a\\x.bin"), 10); // the first size stays in a batch too
    EXPECT_EQ(Size("CW3\\b\\y.bin"), 20);
    auto records = TOneRegistry::ReadTaskRecords("CW3");
    // Every key below the task, the intermediate folder keys included, as ReadFileSize sees them.
    EXPECT_EQ(records.size(), 4u);
    EXPECT_EQ(records.at("CW3\\a\\x.bin"), "10");
    EXPECT_EQ(records.at("CW3\\b\\y.bin"), "20");
    EXPECT_EQ(records.at("CW3\\a"), "");
    EXPECT_EQ(records.count("CW30\\z.bin"), 0u);
    EXPECT_EQ(TOneRegistry::CanonicalKey("CW3\\\\b\\y.bin\\"), "CW3\\b\\y.bin");
    EXPECT_THROW(TOneRegistry::ParseFileSize(records.at("CW3\\a"), "CW3\\a"), std::runtime_error);
    EXPECT_TRUE(TOneRegistry::ReadTaskRecords("CW-none").empty());

    // The sending engine's batch makes the same keys, each folder once however many files
    // it holds, and a delivered record clears the start of a send it had begun.
    TOneRegistry::AddTaskKey("CW4");
    TOneRegistry::TSendRecord begun;
    begun.fileKey = "CW4\\a\\big.bin";
    begun.start = {5, 6};
    TOneRegistry::WriteSendRecords({begun});
    std::vector<TOneRegistry::TSendRecord> batch;
    for (const char* key : {"CW4\\a\\b\\1", "CW4\\a\\b\\2", "CW4\\a\\c\\3", "CW4\\a\\big.bin"}) {
        TOneRegistry::TSendRecord r;
        r.fileKey = key;
        r.delivered = true;
        r.size = 7;
        batch.push_back(r);
    }
    batch.back().mayHaveStart = true;
    TOneRegistry::WriteSendRecords(batch);
    std::set<std::string> keys;
    for (auto& [key, size] : TOneRegistry::ReadTaskRecords("CW4")) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"CW4\\a", "CW4\\a\\b", "CW4\\a\\c", "CW4\\a\\b\\1", "CW4\\a\\b\\2",
                                           "CW4\\a\\c\\3", "CW4\\a\\big.bin"}));
    EXPECT_TRUE(TOneRegistry::ReadSendStarts("CW4").empty());
    // A size stored as another type is no size, as ReadFileSize sees it.
    RawExec("UPDATE reg_values SET type = 4 WHERE key LIKE '%CW4\\a\\b\\1' AND name = 'FileSize'");
    EXPECT_EQ(TOneRegistry::ReadTaskRecords("CW4").at("CW4\\a\\b\\1"), "");
    EXPECT_EQ(TOneRegistry::ReadTaskRecords("CW4").at("CW4\\a\\b\\2"), "7");
}

TEST_F(RegistryStore, ThreadsAndProcessesWriteAtOnce) {
    TOneRegistry::AddTaskKey("CWX");
    constexpr int N = 150;
    pid_t child = ::fork();
    if (child == 0) {
        int rc = 0;
        try {
            for (int i = 0; i < N; ++i) TOneRegistry::WriteFileSize("CWX\\p\\" + std::to_string(i), i);
        } catch (...) {
            rc = 1;
        }
        ::_exit(rc);
    }
    std::thread other([] {
        for (int i = 0; i < N; ++i) TOneRegistry::WriteFileSize("CWX\\t\\" + std::to_string(i), i);
    });
    for (int i = 0; i < N; ++i) {
        TOneRegistry::WriteFileSize("CWX\\m\\" + std::to_string(i), i);
        std::int64_t s;
        TOneRegistry::ReadFileSize("CWX\\m\\" + std::to_string(i), s);
    }
    other.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const char* who : {"p", "t", "m"})
        for (int i = 0; i < N; ++i) ASSERT_EQ(Size(std::string("CWX\\") + who + "\\" + std::to_string(i)), i);
}

} // namespace
