#pragma once
// One accepted transfer connection: its socket, the file its last CMD_START_WRITE opened,
// the keep-alive clock, the receive buffer and the file data waiting to be written.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/uio.h>
#include <vector>

namespace kastrel::server {

class TWorker;
class TBusyFiles;

class TClient {
public:
    // Takes the socket; sets no-delay on it.
    TClient(int socket, std::string peer, std::uint64_t nowMs);
    ~TClient(); // writes what waits, closes the target file; the socket is closed by whoever drops the client
    TClient(const TClient&) = delete;
    TClient& operator=(const TClient&) = delete;

    void CloseFile();        // on failure paths: the file keeps what it got, waiting data included
    bool CloseFileChecked(); // false when closing reports an error (waiting data is written first)
    bool FileOpen() const { return FFile >= 0; }

    // Received bytes not yet handled: FBuffer[FHead, FTail).
    std::size_t Buffered() const { return FTail - FHead; }
    const unsigned char* Head() const { return FBuffer.data() + FHead; }

    // File data of handled CMD_DATA packets, still in FBuffer, written in one call by
    // FlushWrites: a 1 MiB read of the socket becomes one write instead of forty.
    struct TPendingWrite {
        std::size_t pathAt, pathLen; // the packet's path in FBuffer, for the failure line
    };
    void QueueWrite(const unsigned char* data, std::size_t n, std::size_t pathAt, std::size_t pathLen);
    bool WritesPending() const { return !FPendingIov.empty(); }
    std::size_t PendingBytes() const { return FPendingBytes; }
    std::size_t PendingCount() const { return FPendingIov.size(); }
    // Writes every waiting block in order. On failure returns the failing write's result
    // (0 or less) and the path of the packet it belonged to; what was written stays.
    bool FlushWrites(long& result, std::string& failedPath);

    // Trace lines of the packets handled in a row, written together before the worker waits
    // or gives the connection back (and before any other line of this connection).
    void Trace(std::string line) { FTrace.push_back(std::move(line)); }
    void FlushTrace();

    int FSocket = -1;
    TWorker* FOwner = nullptr; // the worker serving the connection now; guarded by the list's lock
    int FFile = -1;
    // The file is marked as written by this connection until it is closed.
    std::shared_ptr<TBusyFiles> FBusy;
    std::string FHeldPath;
    std::uint64_t FLastKeepAlive = 0;
    // Connected, or the last packet was handled: the peer's own progress, by which idle
    // connections are closed and the longest idle makes room at a limit. Read by the accept
    // thread, hence atomic.
    std::atomic<std::uint64_t> FLastPacket{0};
    std::atomic<bool> FInPacket{false}; // its header is in, the body is awaited
    std::atomic<bool> FEvicted{false};  // shut down to make room (set under the list's lock)
    std::vector<unsigned char> FBuffer; // receive buffer; only grows
    std::size_t FHead = 0;              // first byte not yet handled
    std::size_t FTail = 0;              // end of the received bytes
    int FRecvError = 0;                 // errno of a failed non-waiting receive, -1 for end of stream; 0 none
    // End-of-file confirmations not sent yet: they go out together when the connection has
    // nothing more to handle, so a run of small files costs one send, not one per file.
    std::string FReplies;
    std::string FPeer;     // "address:port", for log lines
    std::string FAddress;  // the peer's address alone, for the per-peer limit
    std::uint64_t FId = 0; // set by TClientManager; never reused, unlike socket numbers
    bool FQueued = false;  // waiting in the ready queue; guarded by the list's lock
    // Tick at which a free connection is due a worker even without input: its next keep-alive,
    // or the end of its stall limit. Set by whoever gives the connection back.
    std::uint64_t FDueAt = 0;

    // The wait for the rest of a packet, kept between the worker visits that make it up; the
    // clocks of one wait are those of one blocking receive of the protocol.
    struct TPacketWait {
        bool active = false;
        std::size_t need = 0;          // bytes the packet's current part needs in the buffer
        std::uint64_t start = 0;       // wait began, or the last keep-alive of this wait
        std::uint64_t lastData = 0;    // last bytes of this packet arrived
        std::uint64_t keepAliveAt = 0; // next in-packet keep-alive
    };
    TPacketWait FWait;
    // Course folders this connection has checked, with what it may do there: looked up once
    // per folder (on a distributed volume each look-up is a round trip).
    enum class EFolderRight { Own, Add, Foreign };
    struct TFolderVerdict {
        std::string folder;
        EFolderRight right;
        std::string owner; // of a Foreign folder
    };
    std::vector<TFolderVerdict> FFolders;
    // Frees the receive buffer of a connection that has nothing buffered, or shrinks a large
    // one to the largest packet: a quiet connection holds no batching buffer.
    void ShrinkBuffer(std::size_t smallSize);

    // What the status page shows of the connection. The counts are bumped by the worker that
    // owns it and read by anyone; the names change once per file, under FNamesLock.
    std::atomic<std::uint64_t> FFileBytes{0};  // of the current file, with what it held before
    std::atomic<std::uint64_t> FTotalBytes{0}; // file data received on the connection
    std::atomic<std::uint64_t> FFilesDone{0};  // files confirmed
    std::int64_t FBegan = 0;                   // wall clock, seconds; set at creation
    mutable std::mutex FNamesLock;
    std::string FCurrentFile; // as the sender named it, "" between files
    std::string FFolder;      // the folder holding every file so far
    bool FHadFile = false;

private:
    void ReleaseFile(); // lets the written file go, so other connections may use it
    std::vector<std::string> FTrace;
    std::vector<iovec> FPendingIov;
    std::vector<TPendingWrite> FPendingInfo;
    std::size_t FPendingBytes = 0;
};

} // namespace kastrel::server
