#pragma once
// One connection of the event-loop HTTP server, on its event thread: reads what the peer sends,
// takes request heads and drops bodies, has each request answered and sends the answers in
// order (a small body in one write with its head, a larger one from the file), and keeps the
// connection for the next request or ends it as HTTP/1.0 and 1.1 say. What another thread may
// look at while making room at a limit is atomic.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/uSocketType.h"
#include "common/uHttpServer.h"
#include "common/uRequestHead.h"

namespace kastrel {

using TLoopClock = std::chrono::steady_clock;

// What the server lends each of its connections.
struct THttpConnectionContext {
    const THttpServerOptions& options;
    const THttpServer::THandler& handler;
    const THttpServer::TLogSink& log; // for a handler that throws
    const std::atomic<bool>& stopping;
};

class THttpConnection {
public:
    // The largest body read into the send buffer to go out with its head in one write; a
    // larger one goes from the file to the socket (sendfile), one copy fewer.
    static constexpr std::uint64_t kSmallBody = 16 * 1024;
    // How much one read takes: the size of the buffer a turn is given.
    static constexpr std::size_t kReadSize = 16 * 1024;

    // overLimit: let in past a limit only to be answered 503 when its head comes.
    THttpConnection(const THttpConnectionContext& context, TSocket fd, std::string ip, bool overLimit,
                    TLoopClock::time_point now);
    ~THttpConnection(); // closes the socket and the file being sent
    THttpConnection(const THttpConnection&) = delete;
    THttpConnection& operator=(const THttpConnection&) = delete;

    // Its turn once the socket can be read (readable) or written: reads, answers and sends
    // what it can without waiting. scratch: the thread's send buffer; buf: kReadSize bytes.
    // False when it has ended and is to be closed.
    bool Turn(bool readable, std::string& scratch, char* buf, TLoopClock::time_point now);

    enum class TDue { Keep, Close, LateHead };
    // What its deadlines say at now: kept; closed without a word (no progress, a refusal's
    // rest read long enough, shut down to make room); or closed as a late head or body.
    TDue Due(TLoopClock::time_point now) const;

    TSocket Socket() const { return FFd; }
    const std::string& Ip() const { return FIp; }

    // Read by a thread making room (under the server's lock); written by the owner.
    bool counted = false;             // holds its place in the limits (the server's lock)
    std::atomic<bool> overLimit;      // changed by the owner only: making room passes it by
    std::atomic<bool> closing{false}; // shut down to make room
    std::atomic<bool> busy{false};    // a head is in: its request is being served
    std::atomic<bool> requestSeen{false};
    std::atomic<unsigned> served{0};
    std::atomic<std::int64_t> since{0}; // connected, or the end of the last request (clock ticks)

private:
    enum class TPhase { Head, Body, Closing, Draining };
    // What is left to send of an answer: text, then a piece of the answer's file.
    struct TPiece {
        std::string text;
        std::uint64_t offset = 0, length = 0;
    };

    bool Take(std::string& out, TLoopClock::time_point now);
    bool Refuse(std::string& out, int status, const std::string& extra = "");
    void Answer(std::string& out, TLoopClock::time_point now);
    void Broken(std::string& out, std::size_t begin, TLoopClock::time_point now);
    void EndRequest(TLoopClock::time_point now);
    bool SendNow(std::string& out, TLoopClock::time_point now);
    bool Flush(TLoopClock::time_point now);
    bool SendFailed();

    const THttpConnectionContext& FContext;
    TSocket FFd;
    std::string FIp;
    TPhase FPhase = TPhase::Head;
    bool FReadReady = false; // bytes may wait: the last read did not find the socket empty
    bool FKeepAlive = true;
    std::string FIn;          // bytes read and not yet taken
    std::size_t FScanned = 0; // of FIn, looked at for a line's end
    TRequestHead FHead;
    THttpRequest FRequest;
    std::uint64_t FBodyLeft = 0;
    TChunkedSkipper FChunks;
    long long FBodyBytes = 0;
    TLoopClock::time_point FBodySince, FProgress, FDrainUntil;
    // The answer not yet sent: its pieces from FNext on, the file they come from.
    std::vector<TPiece> FPieces;
    std::size_t FNext = 0;
    std::size_t FTextSent = 0;
    int FFile = -1;
    bool FCloseAfter = false;
};

} // namespace kastrel
