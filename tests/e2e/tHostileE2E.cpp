// receptrad with its shipped limits under a crowd from many addresses of the LAN: 1030 peers
// that connect and send nothing or dribble a byte now and then, on the upload port and on
// the HTTP command port at once. An honest upload is still delivered and the CMS answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/uPlatform.h"
#include "tests/e2e/uReceptraProcess.h"
#include "tests/support/uRawHttp.h"
#include "tests/support/uTempDir.h"
#include "transfer/send/uOneRegistry.h"
#include "transfer/send/uSendEngine.h"
#include "transfer/uNotify.h"
#include "transfer/uProtocol.h"

using namespace kastrel;
using namespace kastrel::testing;
namespace fs = std::filesystem;

namespace {

constexpr int PEERS = 1030;
constexpr int PER_ADDRESS = 61; // under the per-address limit of 64: 17 addresses fill the total

std::string CrowdAddress(int i) {
    return "127.0.0." + std::to_string(2 + i / PER_ADDRESS);
}

// Upload-port peers: the even ones send nothing, the odd ones a byte of a packet header every
// 400 ms, never a whole header (5 bytes) while the test runs.
class TUploadCrowd {
public:
    explicit TUploadCrowd(int port) {
        for (int i = 0; i < PEERS; ++i) FFds.push_back(ConnectFrom(CrowdAddress(i), port));
        FThread = std::thread([this] {
            const std::string head = wire::EncodeStartWrite("D:\\Store\\dribble.bin", 0, true);
            std::unique_lock lock(FMutex);
            for (std::size_t b = 0;
                 b < 4 && !FCv.wait_for(lock, std::chrono::milliseconds(400), [&] { return FQuit; }); ++b)
                for (std::size_t i = 1; i < FFds.size(); i += 2)
                    if (FFds[i] >= 0) ::send(FFds[i], head.data() + b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        });
    }
    ~TUploadCrowd() {
        {
            std::lock_guard lock(FMutex);
            FQuit = true;
        }
        FCv.notify_all();
        FThread.join();
        for (int fd : FFds)
            if (fd >= 0) ::close(fd);
    }
    int Connected() const {
        int n = 0;
        for (int fd : FFds) n += fd >= 0;
        return n;
    }

private:
    std::vector<int> FFds;
    std::mutex FMutex;
    std::condition_variable FCv;
    bool FQuit = false;
    std::thread FThread;
};

class TNotes {
public:
    void Push(int code) {
        std::lock_guard lock(FMutex);
        FCodes.push_back(code);
        FCv.notify_all();
    }
    // The next code after `seen` codes, or -1 when none comes within the bound.
    int Next(std::size_t seen, std::chrono::seconds bound) {
        std::unique_lock lock(FMutex);
        if (!FCv.wait_for(lock, bound, [&] { return FCodes.size() > seen; })) return -1;
        return FCodes[seen];
    }
    std::size_t Count() {
        std::lock_guard lock(FMutex);
        return FCodes.size();
    }

private:
    std::mutex FMutex;
    std::condition_variable FCv;
    std::vector<int> FCodes;
};

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

TEST(HostileE2E, AThousandIdleAndDribblingPeersLeaveAnUploadAndTheCmsServed) {
    // 2060 sockets here, beside the usual ones.
    ASSERT_GE(RaiseDescriptorLimit(), 2 * PEERS + 200u) << "the descriptor limit cannot be raised";
    const fs::path dir = TempDir("hostile-e2e");
    ::setenv("KASTREL_MACHINE_DIR", (dir / "machine").c_str(), 1);
    fs::create_directories(dir / "machine");
    // The shipped limits: 1024 connections, 64 from one address, IdleSeconds 60.
    TReceptraProcess receptrad((dir / "receptra").string(), (dir / "storage").string(), 0, 0,
                               "[Security]\nAllowFrom=127.0.0.0/8\nHttpAllowFrom=127.0.0.1\n");
    const auto started = std::chrono::steady_clock::now();
    TUploadCrowd uploadCrowd(receptrad.UploadPort());
    TCrowd httpCrowd(receptrad.HttpPort(), PEERS / 2, PEERS - PEERS / 2, PER_ADDRESS,
                     std::chrono::milliseconds(400));
    // Past the total the kernel still completes connections the server has not taken yet.
    EXPECT_GE(uploadCrowd.Connected(), 1024);
    EXPECT_GE(httpCrowd.Connected(), 1024);

    // The CMS is answered while the crowd holds the HTTP port.
    const std::string answer = Get(receptrad.HttpPort(), "/GetDiskSize?Path=D:%5CStore");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;

    // An honest upload: the room it needs is made by shedding a peer that has been idle long
    // enough, so an attempt that finds none free fails and the next one (as Dispatra's retry)
    // goes through, within a bound.
    const fs::path base = dir / "Course1";
    fs::create_directories(base / "sub");
    std::string content(300000, 'k');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
    std::ofstream(base / "sub/lecture.bin", std::ios::binary) << content;
    TNotes notes;
    client::TSocketMgr sender([&](int code) { notes.Push(code); });
    sender.FFileList = {(base / "sub/lecture.bin").string()};
    sender.FFileSizes = {static_cast<std::int64_t>(content.size())};
    sender.FTotalSize = static_cast<std::int64_t>(content.size());
    sender.FFolderJob = true;
    sender.FTaskKey = "CW20261218120000";
    client::TOneRegistry::AddTaskKey(sender.FTaskKey);
    int result = -1;
    int attempts = 0;
    while (result != NOTIFY_DONE && std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
        ++attempts;
        std::size_t seen = notes.Count();
        if (sender.Start("127.0.0.1", "D:\\Store\\CW20261218120000", receptrad.UploadPort(), base.string()) !=
            0)
            continue;
        result = notes.Next(seen, std::chrono::seconds(10));
        sender.Stop();
    }
    ASSERT_EQ(result, NOTIFY_DONE) << "no upload delivered in " << attempts << " attempts";
    EXPECT_TRUE(ReadAll(dir / "storage/D/Store/CW20261218120000/sub/lecture.bin") == content);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    // And the CMS is still answered after the upload.
    const std::string again =
        Get(receptrad.HttpPort(), "/CheckFile?FilePath=D:%5CStore%5CCW20261218120000%5Csub%5Clecture.bin");
    EXPECT_EQ(again.rfind("HTTP/1.1 200", 0), 0u) << again;
    EXPECT_NE(again.find("\r\n\r\n0"), std::string::npos) << again; // the file is there
    std::error_code ec;
    fs::remove_all(dir, ec);
}
