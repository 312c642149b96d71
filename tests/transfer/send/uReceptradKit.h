#pragma once
// The real receptrad for the sending-side tests, and a loopback proxy in front of it that
// reads the sender's packets as they pass (which files each connection starts) and can cut
// one connection part-way, as a lost link does.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kastrel::test {

// The receptrad under test: the one built beside this test, or $KASTREL_RECEPTRAD (the
// package test points it at the program extracted from the package).
std::string ReceptradPath();

// receptrad in a folder of its own, on free ports, stopped with SIGTERM.
class TReceptrad {
public:
    // upload: more lines for the [Upload] section (a "[Section]" line among them starts
    // another section).
    TReceptrad(const std::filesystem::path& home, int codePage, const std::string& upload = "");
    ~TReceptrad();
    TReceptrad(const TReceptrad&) = delete;
    TReceptrad& operator=(const TReceptrad&) = delete;
    bool Ready() const { return FReady; }
    int Port() const { return FPort; }
    std::filesystem::path Storage() const { return FHome / "storage"; }

private:
    std::filesystem::path FHome;
    int FPort;
    pid_t FPid = -1;
    bool FReady = false;
};

class TCuttingProxy {
public:
    // Forwards every connection to 127.0.0.1:target. cutConnection (1 = the first accepted;
    // 0: none) is cut, both ways, when its sender starts a file after cutAfterStarts files,
    // or, with cutAfterBytes >= 0, at the first packet that would take it past that many bytes.
    TCuttingProxy(int target, int cutConnection = 0, int cutAfterStarts = 0, long long cutAfterBytes = -1);
    ~TCuttingProxy();
    TCuttingProxy(const TCuttingProxy&) = delete;
    TCuttingProxy& operator=(const TCuttingProxy&) = delete;

    int Port() const { return FPort; }
    int Connections() const;
    // The target paths of every CMD_START_WRITE that reached the server, in arrival order.
    std::vector<std::string> Started() const;
    // Per connection (1 = the first accepted): the files it started, in order, and how many
    // end-of-file confirmations the server sent back on it (they come in that order).
    struct TLinkFiles {
        std::vector<std::string> started;
        std::vector<std::int64_t> offsets; // where each started file's data begins
        std::size_t confirmed = 0;
    };
    std::map<int, TLinkFiles> ByConnection() const;
    bool WaitCut(std::chrono::milliseconds timeout) const;

private:
    struct TLink;
    void AcceptLoop();
    void Upstream(TLink* link, int number);
    void Downstream(TLink* link, int number);

    int FTarget, FCutConnection, FCutAfter;
    long long FCutAfterBytes;
    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStop{false};
    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    std::vector<std::string> FStarted;
    std::map<int, TLinkFiles> FByConnection;
    std::vector<std::unique_ptr<TLink>> FLinks;
    bool FCut = false;
    std::thread FAccept;
};

} // namespace kastrel::test
