#pragma once
// Test helpers of the sending-side tests: a loopback server that records every packet it
// receives (exact bytes) and answers as a script says, a collector of notify codes, and a
// fresh machine dir per test.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/uSocketType.h"

namespace kastrel::test {

struct TPacket {
    std::uint8_t command = 0;
    std::string path;
    std::int64_t offset = 0;  // CMD_START_WRITE
    std::int32_t single = -1; // CMD_START_WRITE
    std::string data;         // CMD_DATA
    std::string raw;          // the whole packet as it arrived
};

struct TServerScript {
    int keepAlivesBeforeReply = 0; // CMD_KEEPALIVE packets in front of each end-of-file reply
    bool replyToEnd = true;        // false: answer CMD_END_WRITE with a keep-alive only
    int closeAfterConfirmed = -1;  // end the connection (orderly) on the first packet after this many replies
    std::int64_t compareSize = 0;  // size carried by the CMD_COMPARE reply
    bool compareReplyWithEnd = false; // hold the CMD_COMPARE reply until the file's CMD_END_WRITE
    int stallAfterData = -1;          // stop reading after this many CMD_DATA packets, until Release
    int keepAliveEveryData = 0;       // a keep-alive after every n-th CMD_DATA (0: never)
    bool answerCompare = true;        // false: CMD_COMPARE gets no reply
    int closeAfterData = -1;          // close the connection after this many CMD_DATA packets
};

class TRecordingServer {
public:
    explicit TRecordingServer(TServerScript script = {});
    ~TRecordingServer();
    TRecordingServer(const TRecordingServer&) = delete;
    TRecordingServer& operator=(const TRecordingServer&) = delete;

    int Port() const { return FPort; }
    std::vector<TPacket> Packets() const; // every packet of every connection, in order
    std::string Raw() const;              // every byte received, in order
    int Connections() const;
    int ClosedConnections() const;
    // Waits up to timeout for pred (run under the lock) to hold.
    bool WaitFor(const std::function<bool(const std::vector<TPacket>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool WaitClosed(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void Release(); // lets a stalled connection go on reading

private:
    void Run();
    void Serve(TSocket fd);

    TServerScript FScript;
    TSocket FListen = NO_SOCKET;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    mutable std::mutex FMutex;
    mutable std::condition_variable FChanged;
    std::vector<TPacket> FPackets;
    std::string FRaw;
    int FConnections = 0;
    int FClosed = 0;
    bool FReleased = false;
    TSocket FCurrentFd = NO_SOCKET;
    std::thread FThread;
};

class TNotes {
public:
    void Push(int code);
    std::function<void(int)> Fn() {
        return [this](int code) { Push(code); };
    }
    // Waits up to timeout for at least n codes.
    bool WaitCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::vector<int> Codes() const;

private:
    mutable std::mutex FMutex;
    mutable std::condition_variable FCv;
    std::vector<int> FCodes;
};

// A fresh folder for one test, set as KASTREL_MACHINE_DIR ("<dir>/machine"); removed at the end.
class TTempDir {
public:
    explicit TTempDir(const std::string& tag);
    ~TTempDir();
    const std::filesystem::path& Path() const { return FPath; }

private:
    std::filesystem::path FPath;
};

void WriteBytes(const std::filesystem::path& p, const std::string& bytes);
std::string ReadBytes(const std::filesystem::path& p);
std::string Pattern(std::size_t n, unsigned seed); // deterministic test content

// Little-endian fields written by hand, independent of the codec under test.
std::string Le32(std::int32_t v);
std::string Le64(std::int64_t v);

} // namespace kastrel::test
