#pragma once
// What "/WriteProject" and "/DisposeMp4" need from an HTTP client: the size of a URL (HEAD),
// a byte range of it, and a whole body. Only http and https URLs are fetched, always with
// connect and read time-outs; one source keeps its connection for all requests of a command.
#include <cstdint>
#include <memory>
#include <string>

namespace kastrel::server {

struct TFetchTimeouts {
    int connectMs = 5000;
    int readMs = 30000;
};

struct TFetchResult {
    bool ok = false;   // a complete answer arrived
    int status = 0;    // its HTTP status
    std::string error; // why not, when !ok
};

class TRangeSource {
public:
    virtual ~TRangeSource() = default;
    // The content length of a HEAD answer; -1 when the request failed or stated none.
    virtual int64_t Head(const std::string& url) = 0;
    // GET with "Range: bytes=from-to" (to < 0: open-ended); the body is appended to body.
    virtual TFetchResult GetRange(const std::string& url, int64_t from, int64_t to, std::string& body) = 0;
    // A plain GET of the whole body.
    virtual TFetchResult Get(const std::string& url, std::string& body) = 0;
};

// true for an http:// or https:// URL with a host.
bool IsFetchableUrl(const std::string& url);

std::unique_ptr<TRangeSource> MakeRangeSource(const TFetchTimeouts& timeouts = {});

} // namespace kastrel::server
