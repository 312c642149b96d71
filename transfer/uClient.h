#pragma once
// One accepted transfer connection: its socket, the file its last CMD_START_WRITE opened,
// the keep-alive clock and the reused body buffer.
#include <cstdint>
#include <string>
#include <vector>

namespace kastrel::server {

class TWorker;

class TClient {
public:
    // Takes the socket; sets no-delay on it.
    TClient(int socket, std::string peer, std::uint64_t nowMs);
    ~TClient(); // closes the target file; the socket is closed by whoever drops the client
    TClient(const TClient&) = delete;
    TClient& operator=(const TClient&) = delete;

    void CloseFile();        // on failure paths: the file keeps what it got
    bool CloseFileChecked(); // false when closing reports an error
    bool FileOpen() const { return FFile >= 0; }

    int FSocket = -1;
    TWorker* FOwner = nullptr; // the worker serving the connection now; guarded by the list's lock
    int FFile = -1;
    std::uint64_t FLastKeepAlive = 0;
    std::vector<unsigned char> FBuffer; // only grows, to the largest packet seen
    std::string FPeer;                  // "address:port", for log lines
    std::uint64_t FId = 0;              // set by TClientManager; never reused, unlike socket numbers
    bool FQueued = false;               // waiting in the ready queue; guarded by the list's lock
};

} // namespace kastrel::server
