#pragma once
// The one HTTP server of the project, over libmicrohttpd. A few event threads serve every
// connection (an idle or trickling peer holds no thread); a handler that may block runs on a
// bounded worker pool of its own while its connection is suspended, so the event threads
// stay free. Connections are bounded per address and in all, checked against an accept
// policy, and time out without progress; a request whose headers exceed the connection
// memory is answered 431. Refusals are logged once and then summarised.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kastrel {

using THttpPairs = std::vector<std::pair<std::string, std::string>>;

struct THttpRequest {
    std::string method;
    std::string path;     // the document, percent-decoded, such as "/CheckFile"
    std::string rawQuery; // the text after "?", as sent
    THttpPairs params;    // decoded query parameters ("+" is a blank), in their order
    THttpPairs headers;   // in their order
    std::string peerIP;   // dotted form
    // Set once nobody waits for the answer any more (the worker deadline passed, or the
    // server stops): a handler that fetches or copies checks it and gives up.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

    // By name, letter case ignored; "" when missing.
    std::string Param(const std::string& name) const;
    std::string Header(const std::string& name) const;
    bool Cancelled() const { return cancelled && cancelled->load(); }
};

struct THttpBodyPart {
    std::string text;         // sent first
    std::uint64_t offset = 0; // then length bytes of the response's file from offset
    std::uint64_t length = 0;
};

class THttpResponse {
public:
    THttpResponse() = default;
    ~THttpResponse();
    THttpResponse(THttpResponse&& other) noexcept;
    THttpResponse& operator=(THttpResponse&& other) noexcept;
    THttpResponse(const THttpResponse&) = delete;
    THttpResponse& operator=(const THttpResponse&) = delete;

    int status = 200;
    THttpPairs headers;
    std::string body;

    void SetHeader(const std::string& name, const std::string& value);
    // The body is length bytes of fd from offset, sent with sendfile; the response owns fd.
    void SetFile(int fd, std::uint64_t offset, std::uint64_t length);
    // The body is the parts in order, each its text and then its piece of fd (FileLength() is
    // the whole length); the response owns fd.
    void SetFileParts(int fd, std::vector<THttpBodyPart> parts);
    const std::vector<THttpBodyPart>& FileParts() const { return FParts; }
    bool HasFile() const { return FFd >= 0; }
    int FileFd() const { return FFd; }
    std::uint64_t FileOffset() const { return FOffset; }
    std::uint64_t FileLength() const { return FLength; }
    int ReleaseFile(); // hands the descriptor over (-1 when none)

private:
    int FFd = -1;
    std::uint64_t FOffset = 0;
    std::uint64_t FLength = 0;
    std::vector<THttpBodyPart> FParts; // empty: the one piece above
};

struct THttpServerOptions {
    std::string address = "127.0.0.1"; // IPv4; "0.0.0.0" for all addresses
    int port = 0;                      // 0: a free one (see Port())
    unsigned eventThreads = 2;
    unsigned workerThreads = 4;
    std::size_t workerQueue = 64; // jobs waiting beyond the running ones; more are answered 503
    std::chrono::milliseconds workerDeadline{120000}; // a worker job not done by then: 503
    std::chrono::milliseconds stopGrace{3000};        // Stop lets resumed answers go out this long
    unsigned connectionTimeoutS = 10;                 // without progress
    // A request head must be whole this long after the connection opened or its previous
    // request ended, however it trickles in; a body must then keep this rate.
    unsigned requestHeadSeconds = 10;
    unsigned minBodyBytesPerSecond = 1024;
    std::size_t connectionMemory = 32 * 1024; // bounds the request line and headers
    // At a limit, a connection that is only in the way (its peer gone, or idle between
    // requests longest) is closed first; past it, up to maxRefusalAnswers connections more
    // are let in to be answered 503 with Retry-After when their head comes, the rest refused.
    unsigned maxPerAddress = 64;
    unsigned maxConnections = 1024;
    unsigned maxRefusalAnswers = 64;
    unsigned retryAfterSeconds = 5;
    // Peers the total limit never refuses (the CMS on the command port): a crowd from other
    // addresses cannot lock them out; their own per-address limit still holds.
    std::function<bool(const std::string& peerIP)> priorityPeer;
    unsigned long long summaryIntervalMs = 60000; // repeated refusal lines are gathered this long
    std::string name = "HTTP";                    // begins the server's own log lines
};

class THttpServer {
public:
    using THandler = std::function<void(const THttpRequest& request, THttpResponse& response)>;
    // True for a request whose handler may block: it runs on the worker pool.
    using TOnWorker = std::function<bool(const THttpRequest& request)>;
    // On accept: false refuses the connection; refusal is the line to log.
    using TAcceptPolicy = std::function<bool(const std::string& peerIP, std::string& refusal)>;
    using TLogSink = std::function<void(const std::string& line)>;

    // log: default WriteLog. A handler that throws is answered 500 and logged.
    THttpServer(THttpServerOptions options, THandler handler, TOnWorker onWorker = {},
                TAcceptPolicy accept = {}, TLogSink log = {});
    ~THttpServer(); // stops
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    // Binds and starts; false (error says why, naming the address and port) when it cannot.
    bool Start(std::string* error = nullptr);
    // Answers what waits on the workers, lets those answers go out, and stops; no handler
    // runs once it returns. Safe to call twice and from another thread during Start.
    void Stop();
    bool Running() const;
    int Port() const;                   // the bound port, 0 while stopped
    std::size_t Connections() const;    // open connections that count against the limits
    std::size_t RefusalAnswers() const; // let in past a limit, to be answered 503

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

} // namespace kastrel
