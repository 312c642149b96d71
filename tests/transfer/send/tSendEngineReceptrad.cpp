// The sending engine against the real receptrad on loopback: delivered files are byte for
// byte what was sent, where the target paths say.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tests/transfer/send/uReceptradKit.h"
#include "tests/transfer/send/uSendTestKit.h"
#include "transfer/send/uOneRegistry.h"
#include "transfer/send/uSendEngine.h"

using namespace kastrel;
using namespace kastrel::client;
using namespace kastrel::test;
namespace fs = std::filesystem;

namespace {

class SendToReceptrad : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("KASTREL_RECEPTRAD") == nullptr && !fs::exists(ReceptradPath()))
            GTEST_SKIP() << "receptrad is not built";
    }
    int Send(TSocketMgr& mgr, int port, const std::string& serverPath, const fs::path& base) {
        std::size_t before = FNotes.Codes().size();
        EXPECT_EQ(mgr.Start("127.0.0.1", serverPath, port, base.string()), 0);
        EXPECT_TRUE(FNotes.WaitCount(before + 1, std::chrono::seconds(60)));
        mgr.Stop();
        auto codes = FNotes.Codes();
        return codes.size() > before ? codes[before] : -1;
    }

    TTempDir FDir{"send-receptrad"};
    TNotes FNotes;
};

TEST_F(SendToReceptrad, FolderJobArrivesByteIdenticalAndARerunSendsNothing) {
    TReceptrad server(FDir.Path() / "server", 65001);
    ASSERT_TRUE(server.Ready()) << "receptrad did not come up";
    const fs::path base = FDir.Path() / "Course1";
    std::vector<std::pair<std::string, std::string>> files = {
        {"empty.txt", ""},
        {"a/exact.bin", Pattern(23552, 1)},
        {"a/b/one-more.bin", Pattern(23553, 2)},
        {"a/b/c/big.bin", Pattern((5 << 20) + 17, 3)},
        {"x/same.txt", "one"},
        {"y/same.txt", "two"},
        {"\xE8\xAF\xBE\xE4\xBB\xB6/\xE8\xA7\x86\xE9\xA2\x91.mp4", Pattern(70000, 4)},
    };
    TSocketMgr mgr(FNotes.Fn());
    for (auto& [rel, content] : files) {
        WriteBytes(base / rel, content);
        mgr.FFileList.push_back((base / rel).string());
        mgr.FTotalSize += static_cast<std::int64_t>(content.size());
    }
    mgr.FFolderJob = true;
    mgr.FTaskKey = "CW20261218100000";
    TOneRegistry::AddTaskKey(mgr.FTaskKey);

    ASSERT_EQ(Send(mgr, server.Port(), "D:\\Store\\CW20261218100000", base), NOTIFY_DONE);
    const fs::path landed = server.Storage() / "D" / "Store" / "CW20261218100000";
    for (auto& [rel, content] : files) {
        ASSERT_TRUE(fs::exists(landed / rel)) << rel;
        EXPECT_EQ(ReadBytes(landed / rel), content) << rel;
    }

    // Every file is confirmed and recorded: a second attempt leaves the server's copies alone.
    fs::remove(landed / "a/exact.bin");
    ASSERT_EQ(Send(mgr, server.Port(), "D:\\Store\\CW20261218100000", base), NOTIFY_DONE);
    EXPECT_FALSE(fs::exists(landed / "a/exact.bin"));
}

// A second PC writing into a course folder the first one made is refused, and the engine
// keeps what the server said: the task's row names the owner from it.
TEST_F(SendToReceptrad, AnotherSendersCourseFolderIsRefusedNamingItsOwner) {
    TReceptrad server(FDir.Path() / "server", 65001);
    ASSERT_TRUE(server.Ready()) << "receptrad did not come up";
    const fs::path base = FDir.Path() / "Course1";
    WriteBytes(base / "a.bin", Pattern(30000, 5));
    auto job = [&](TSocketMgr& mgr, const std::string& key) {
        mgr.FFileList = {(base / "a.bin").string()};
        mgr.FTotalSize = 30000;
        mgr.FFolderJob = true;
        mgr.FTaskKey = key;
        TOneRegistry::AddTaskKey(key);
    };
    TSocketMgr owner(FNotes.Fn());
    owner.FBindIP = "127.0.0.1";
    job(owner, "CW20261218110000");
    ASSERT_EQ(Send(owner, server.Port(), "D:\\Store\\CW20261218110000", base), NOTIFY_DONE);
    EXPECT_EQ(owner.Refusal(), "");

    TSocketMgr other(FNotes.Fn());
    other.FBindIP = "127.0.0.3";
    job(other, "CW20261218110001"); // its own key: nothing recorded makes it skip the file
    EXPECT_EQ(Send(other, server.Port(), "D:\\Store\\CW20261218110000", base), NOTIFY_SEND_FAILED);
    EXPECT_NE(other.Refusal().find(" belongs to 127.0.0.1"), std::string::npos) << other.Refusal();
    // A later job of the same engine starts with no refusal.
    job(other, "CW20261218110002");
    EXPECT_EQ(Send(other, server.Port(), "D:\\Store\\CW20261218110002", base), NOTIFY_DONE);
    EXPECT_EQ(other.Refusal(), "");
}

TEST_F(SendToReceptrad, SingleFileInCodePage936LandsUnderItsUtf8Name) {
    TReceptrad server(FDir.Path() / "server", 936);
    ASSERT_TRUE(server.Ready()) << "receptrad did not come up";
    const fs::path base = FDir.Path() / "rec";
    const std::string name = "\xE8\xAF\xBE\xE5\xA0\x82.mp4"; // 课堂.mp4
    const std::string content = Pattern(100000, 5);
    WriteBytes(base / name, content);
    TSocketMgr mgr(FNotes.Fn());
    mgr.FFileList = {(base / name).string()};
    mgr.FTotalSize = static_cast<std::int64_t>(content.size());
    mgr.FFolderJob = false;
    mgr.FTaskKey = "CW20261218100100";
    mgr.FCodePage = 936;
    TOneRegistry::AddTaskKey(mgr.FTaskKey);
    ASSERT_EQ(Send(mgr, server.Port(), "E:\\Video", base), NOTIFY_DONE);
    EXPECT_EQ(ReadBytes(server.Storage() / "E" / "Video" / name), content);
}

// LimitKbps is kilobits per second: 50 MB at 80000 (10 MB/s) cannot arrive in less than 5 s.
// (The same number as Kbps would not slow a LAN upload at all.)
TEST_F(SendToReceptrad, LimitKbpsHoldsTheReceiveRateToWhatItSays) {
    TReceptrad server(FDir.Path() / "server", 65001, "LimitKbps=80000\n");
    ASSERT_TRUE(server.Ready()) << "receptrad did not come up";
    const fs::path base = FDir.Path() / "rec";
    const std::string content = Pattern(50000000, 6);
    WriteBytes(base / "lecture.mp4", content);
    TSocketMgr mgr(FNotes.Fn());
    mgr.FFileList = {(base / "lecture.mp4").string()};
    mgr.FTotalSize = static_cast<std::int64_t>(content.size());
    mgr.FTaskKey = "CW20261218100200";
    TOneRegistry::AddTaskKey(mgr.FTaskKey);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(Send(mgr, server.Port(), "E:\\Video", base), NOTIFY_DONE);
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    EXPECT_EQ(fs::file_size(server.Storage() / "E" / "Video" / "lecture.mp4"), content.size());
    std::string log;
    for (const auto& e : fs::directory_iterator(FDir.Path() / "server" / "Log")) log += ReadBytes(e.path());
    EXPECT_NE(log.find("Receive rate limited to 10.0 MB/s ([Upload] LimitKbps=80000)"), std::string::npos)
        << log;
}

} // namespace
