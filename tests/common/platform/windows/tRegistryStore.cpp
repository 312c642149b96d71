// Dispatra's key store on Windows: the registry under HKEY_CURRENT_USER, with the value
// names and types the records always had, seen whole by threads working at once.
#include "transfer/send/uOneRegistry.h"

#include <gtest/gtest.h>
#include <thread>

#include "common/platform/windows/uInstanceName.h"
#include "common/platform/windows/uWide.h"
#include "common/uInstallPaths.h"
#include "tests/support/uWinEnv.h"
// The socket headers above come before windows.h.
#include <windows.h>

using namespace kastrel;
using namespace kastrel::client;
using kastrel::testing::TOwnMachineDir;

namespace {

class WindowsRegistryStore : public ::testing::Test {
protected:
    TOwnMachineDir machine{"registry"};
    std::wstring root = Widen(REG_ROOT_KEY) + InstanceNameSuffix();
    void SetUp() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, root.c_str()); }
    void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, root.c_str()); }

    // (type, data as text) of a value below the root, or {0, ""} when it is missing.
    std::pair<DWORD, std::string> Raw(HKEY hive, const std::string& sub, const std::string& name) const {
        std::wstring key = root + (sub.empty() ? L"" : L"\\" + Widen(sub));
        BYTE data[1024] = {};
        DWORD type = 0, size = sizeof data;
        if (::RegGetValueW(hive, key.c_str(), Widen(name).c_str(), RRF_RT_ANY, &type, data, &size) !=
            ERROR_SUCCESS)
            return {0, ""};
        if (type == REG_DWORD) return {type, std::to_string(*reinterpret_cast<DWORD*>(data))};
        return {type, Narrow(reinterpret_cast<wchar_t*>(data))};
    }
};

} // namespace

TEST_F(WindowsRegistryStore, VersionHandOverAcrossRunsLivesInTheUsersHive) {
    EXPECT_EQ(TOneRegistry::StorePath(), "HKEY_CURRENT_USER\\" + Narrow(root));
    EXPECT_TRUE(TOneRegistry::RegisterVersion(5)); // first run: created with the version as it is
    EXPECT_EQ(Raw(HKEY_CURRENT_USER, "", "VerCount"), (std::pair<DWORD, std::string>{REG_DWORD, "5"}));
    EXPECT_EQ(Raw(HKEY_CURRENT_USER, "", "ExePath"), (std::pair<DWORD, std::string>{REG_SZ, GetExePath()}));
    EXPECT_EQ(Raw(HKEY_LOCAL_MACHINE, "", "VerCount").first, 0u); // never the machine's hive

    EXPECT_FALSE(TOneRegistry::RegisterVersion(5));
    EXPECT_EQ(TOneRegistry::GetNewerExePath(5), ""); // 50 stored now
    EXPECT_EQ(Raw(HKEY_CURRENT_USER, "", "VerCount").second, "50");
    EXPECT_EQ(TOneRegistry::GetNewerExePath(4), GetExePath()); // an older program hands over
    EXPECT_EQ(TOneRegistry::GetNewerExePath(12345678), "");    // eight digits: compared unchanged
    EXPECT_EQ(Raw(HKEY_CURRENT_USER, "", "VerCount").second, "12345678");

    // A count of another type is rewritten with this program.
    HKEY k = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, root.c_str(), 0, KEY_WRITE, &k), ERROR_SUCCESS);
    ::RegSetValueExW(k, L"VerCount", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"9"), 4);
    ::RegCloseKey(k);
    EXPECT_EQ(TOneRegistry::GetNewerExePath(4), "");
    EXPECT_EQ(Raw(HKEY_CURRENT_USER, "", "VerCount"), (std::pair<DWORD, std::string>{REG_DWORD, "40"}));
}

TEST_F(WindowsRegistryStore, FileRecordsLiveInTheirTaskKeyUntilItGoes) {
    TOneRegistry::AddTaskKey("CW20240101");
    TOneRegistry::WriteFileSize("CW20240101\\第一讲.mp4", 1234);
    TOneRegistry::WriteFileSize("CW20240101\\第一讲.mp4", 99); // the first size stays
    TOneRegistry::WriteFileSize("CW20240101\\课件\\a.ppt", 7);
    std::int64_t size = 0;
    ASSERT_TRUE(TOneRegistry::ReadFileSize("CW20240101\\第一讲.mp4", size));
    EXPECT_EQ(size, 1234);
    EXPECT_EQ(Raw(HKEY_CURRENT_USER, "CW20240101\\第一讲.mp4", "FileSize"),
              (std::pair<DWORD, std::string>{REG_SZ, "1234"}));
    EXPECT_FALSE(TOneRegistry::ReadFileSize("CW20240101\\other.mp4", size));
    // The folder's key is a key of its own, with no size.
    auto records = TOneRegistry::ReadTaskRecords("CW20240101");
    EXPECT_EQ(records, (std::unordered_map<std::string, std::string>{{"CW20240101\\第一讲.mp4", "1234"},
                                                                     {"CW20240101\\课件", ""},
                                                                     {"CW20240101\\课件\\a.ppt", "7"}}));
    EXPECT_THROW(TOneRegistry::ReadFileSize("CW20240101\\课件", size), std::runtime_error); // no number

    // A begun send is no delivery; its confirmation is.
    TOneRegistry::WriteSendRecords({{"CW20240101\\b.mp4", false, 0, {500, 42}}});
    EXPECT_FALSE(TOneRegistry::ReadFileSize("CW20240101\\b.mp4", size));
    EXPECT_EQ(TOneRegistry::ReadTaskRecords("CW20240101").count("CW20240101\\b.mp4"), 0u);
    auto starts = TOneRegistry::ReadSendStarts("CW20240101");
    ASSERT_EQ(starts.count("CW20240101\\b.mp4"), 1u);
    EXPECT_EQ(starts["CW20240101\\b.mp4"].mtimeNs, 42);
    TOneRegistry::WriteSendRecords({{"CW20240101\\b.mp4", true, 500, {}}});
    ASSERT_TRUE(TOneRegistry::ReadFileSize("CW20240101\\b.mp4", size));
    EXPECT_EQ(size, 500);
    EXPECT_TRUE(TOneRegistry::ReadSendStarts("CW20240101").empty());

    TOneRegistry::DeleteFileKey("CW20240101"); // never a task key
    EXPECT_TRUE(TOneRegistry::ReadFileSize("CW20240101\\第一讲.mp4", size));
    TOneRegistry::DeleteTaskKey("CW20240101");
    EXPECT_FALSE(TOneRegistry::ReadFileSize("CW20240101\\第一讲.mp4", size));
    EXPECT_TRUE(TOneRegistry::ReadTaskRecords("CW20240101").empty());
    EXPECT_FALSE(TOneRegistry::RegisterVersion(5)); // the root stays with its values
}

TEST_F(WindowsRegistryStore, ThreadsWritingAtOnceLoseNoRecord) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            std::vector<TOneRegistry::TFileRecord> batch;
            for (int i = 0; i < 25; ++i)
                batch.push_back({"CW1\\d" + std::to_string(i % 3) + "\\f" + std::to_string(t * 100 + i), i});
            TOneRegistry::WriteFileSizes(batch);
        });
    for (auto& th : threads) th.join();
    auto records = TOneRegistry::ReadTaskRecords("CW1");
    EXPECT_EQ(records.size(), 100u + 3u); // the files and their three folders
}
