/*
 * Fetches over HTTP with cpp-httplib. Each request first goes through ClientFor, which parses the
 * URL, leaves its path in FPath and returns the client for that host, a new one when host or port
 * differ from the last call. Because calls share FPath and the client, one source serves one
 * thread at a time.
 */
#include "server/uRangeSource.h"

#include "common/uConfig.h"

#include <httplib.h>

namespace kastrel::server {

bool IsFetchableUrl(const std::string& url) {
    THttpUrl u;
    return ParseHttpUrl(url, u);
}

namespace {

// One kept-alive connection to the URL's host for all requests of one command.
class THttplibSource : public TRangeSource {
public:
    explicit THttplibSource(TFetchTimeouts t) : FTimeouts(t) {}

    int64_t Head(const std::string& url) override {
        httplib::Client* c = ClientFor(url);
        if (!c) return -1;
        auto res = c->Head(FPath.c_str(), Headers());
        // Only a 200 with a stated length counts; stoll throws for text that is no number or too
        // large, which also gives -1.
        if (!res || res->status != 200 || !res->has_header("Content-Length")) return -1;
        try {
            return std::stoll(res->get_header_value("Content-Length"));
        } catch (const std::exception&) {
            return -1;
        }
    }

    TFetchResult GetRange(const std::string& url, int64_t from, int64_t to, std::string& body) override {
        httplib::Headers h = Headers();
        // from 0 and to 1048575 give "bytes=0-1048575"; from 2097152 and to -1 give
        // "bytes=2097152-".
        h.emplace("Range", "bytes=" + std::to_string(from) + "-" + (to >= 0 ? std::to_string(to) : ""));
        return Fetch(url, h, body);
    }

    TFetchResult Get(const std::string& url, std::string& body) override {
        return Fetch(url, Headers(), body);
    }

private:
    static httplib::Headers Headers() { return {{"User-Agent", "Kastrel Uploader"}}; }

    // ok means that an answer came, whatever its status: a 404 sets it too, so callers check
    // status. On failure body may hold the part received before the break.
    TFetchResult Fetch(const std::string& url, const httplib::Headers& h, std::string& body) {
        TFetchResult r;
        httplib::Client* c = ClientFor(url);
        if (!c) {
            r.error = "not an http URL: " + url;
            return r;
        }
        auto res = c->Get(FPath.c_str(), h, [&](const char* data, size_t n) {
            body.append(data, n);
            return true;
        });
        if (!res) {
            r.error = httplib::to_string(res.error());
            return r;
        }
        r.status = res->status;
        r.ok = true;
        return r;
    }

    httplib::Client* ClientFor(const std::string& url) {
        THttpUrl u;
        if (!ParseHttpUrl(url, u) || u.scheme != "http") return nullptr;
        FPath = u.pathAndQuery;
        std::string key = u.host + ":" + std::to_string(u.port);
        if (!FClient || key != FKey) {
            FClient = std::make_unique<httplib::Client>(u.host, u.port);
            // The setters take seconds and microseconds: 1500 ms becomes 1 and 500000.
            FClient->set_connection_timeout(FTimeouts.connectMs / 1000, (FTimeouts.connectMs % 1000) * 1000);
            FClient->set_read_timeout(FTimeouts.readMs / 1000, (FTimeouts.readMs % 1000) * 1000);
            FClient->set_keep_alive(true);
            FKey = key;
        }
        return FClient.get();
    }

    TFetchTimeouts FTimeouts;
    std::unique_ptr<httplib::Client> FClient;
    std::string FKey;
    std::string FPath;
};

} // namespace

std::unique_ptr<TRangeSource> MakeRangeSource(const TFetchTimeouts& timeouts) {
    return std::make_unique<THttplibSource>(timeouts);
}

} // namespace kastrel::server
