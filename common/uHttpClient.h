#pragma once
// The one HTTP client of the programs: a wrapper over a libcurl easy handle. One object
// serves one job; its calls run one after the other and reuse the kept-alive connection.
// Not for use by two threads at once.
#include <functional>
#include <memory>
#include <string>

namespace kastrel {

struct THttpClientOptions {
    int connectMs = 5000;
    // A transfer that moves no byte for this long fails (a silent server).
    int readMs = 30000;
    // A transfer slower than lowSpeedBytes per second for lowSpeedSeconds fails (a
    // trickling server); 0 turns the check off.
    long lowSpeedBytes = 1024;
    long lowSpeedSeconds = 30;
    // A GET into a string refuses a body larger than this.
    long long maxStringBody = 64LL << 20;
    // libcurl's receive buffer: larger pieces mean fewer callbacks and writes.
    long bufferBytes = 256 * 1024;
    std::string agent = "Kastrel Uploader";
    // Polled while a transfer runs (at least once a second); true aborts it, so that a
    // job being stopped does not wait for a slow answer.
    std::function<bool()> cancel = nullptr;
};

struct THttpResult {
    bool ok = false;
    long status = 0;     // the HTTP status, 0 when no answer came
    std::string error;   // what failed, with the URL; empty when ok
    long long bytes = 0; // body bytes handed to the caller
    // GetRange: the server ignored the Range header and sent the whole file with 200
    // (accepted only for a range that starts at 0).
    bool wholeBody = false;
    bool timedOut = false;  // the connect, read or low-speed limit ended it
    bool cancelled = false; // the cancel predicate ended it
};

// Receives the body in pieces; false aborts the transfer.
using THttpSink = std::function<bool(const char* data, size_t size)>;

class THttpClient {
public:
    explicit THttpClient(THttpClientOptions options = {});
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // GET; ok only for status 200.
    THttpResult Get(const std::string& url, std::string& body);
    THttpResult Get(const std::string& url, const THttpSink& sink);
    // GET into a file, created or replaced; ok only for 200 with the whole body written.
    THttpResult GetToFile(const std::string& url, const std::string& path);

    // HEAD: the Content-Length of a 200 answer, -1 when the request fails or the answer
    // carries no length.
    long long Head(const std::string& url, THttpResult* result = nullptr);

    // GET of the bytes first..last (inclusive; last < 0 for an open range to the end).
    // ok for a 206 whose Content-Range starts at first (and ends at last when bounded)
    // and whose body has that length, or for a 200 when first is 0 (wholeBody set).
    // Nothing reaches the sink from an answer that fails these checks.
    THttpResult GetRange(const std::string& url, long long first, long long last, const THttpSink& sink);

    // Connections opened so far by this object: 1 after any number of calls on a kept-alive
    // connection.
    long ConnectCount() const { return FConnects; }

    struct TTransfer; // the state of one call, shared with the libcurl callbacks

private:
    THttpResult Perform(const std::string& url, TTransfer& t);

    THttpClientOptions FOptions;
    void* FCurl = nullptr; // CURL*
    long FConnects = 0;
};

} // namespace kastrel
