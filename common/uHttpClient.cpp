#include "common/uHttpClient.h"

#include "common/platform/uFileIo.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <mutex>
#include <stdexcept>
#include <strings.h>

namespace kastrel {

namespace {

using TClock = std::chrono::steady_clock;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Loopback never goes through a proxy; the hosts the user lists in no_proxy are kept.
std::string NoProxyList() {
    std::string list = "localhost,127.0.0.0/8,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"})
        if (const char* v = std::getenv(name); v && *v) return std::string(v) + "," + list;
    return list;
}

// "bytes a-b/total" (total may be "*"); false when it is not of that form.
bool ParseContentRange(const std::string& v, long long& a, long long& b, long long& total) {
    total = -1;
    char star = 0;
    if (std::sscanf(v.c_str(), "bytes %lld-%lld/%lld", &a, &b, &total) == 3) return a >= 0 && b >= a;
    if (std::sscanf(v.c_str(), "bytes %lld-%lld/%c", &a, &b, &star) == 3 && star == '*')
        return a >= 0 && b >= a;
    return false;
}

} // namespace

struct THttpClient::TTransfer {
    const THttpSink* sink = nullptr;
    // GetRange: the bytes asked for; rangeFirst < 0 for a plain GET.
    long long rangeFirst = -1, rangeLast = -1;
    long okStatus = 200;
    CURL* curl = nullptr;
    std::string contentRange;
    bool checked = false, accepted = false, sinkFailed = false;
    std::string refusal;
    long long bytes = 0;
    long long expectBytes = -1;
    bool wholeBody = false;
    // read time-out: the clock starts when the connection is ready
    int readMs = 0;
    const std::function<bool()>* cancel = nullptr;
    bool started = false, readTimedOut = false, cancelled = false;
    curl_off_t lastMoved = -1;
    TClock::time_point lastProgress;

    // Decides once, at the first body byte, whether the answer is what was asked for.
    bool Check() {
        checked = true;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (rangeFirst < 0) {
            accepted = status == okStatus;
            return true; // another status: its body is read and dropped, the connection stays
        }
        if (status == 200) {
            if (rangeFirst != 0) {
                refusal = "the server ignored the range and sent the whole file";
                return false;
            }
            wholeBody = accepted = true;
            return true;
        }
        if (status != 206) {
            accepted = false;
            return true;
        }
        long long a = 0, b = 0, total = -1;
        if (!ParseContentRange(contentRange, a, b, total)) {
            refusal = "206 without a valid Content-Range (\"" + contentRange + "\")";
            return false;
        }
        bool endOk = rangeLast >= 0 ? b == rangeLast : (total < 0 || b == total - 1);
        if (a != rangeFirst || !endOk) {
            refusal = "Content-Range \"" + contentRange + "\" does not match the range asked for";
            return false;
        }
        expectBytes = b - a + 1;
        accepted = true;
        return true;
    }
};

namespace {

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<THttpClient::TTransfer*>(user);
    std::string line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) t->contentRange.clear(); // a new answer (after a 100)
    if (strncasecmp(line.c_str(), "Content-Range:", 14) == 0) {
        std::string v = line.substr(14);
        size_t b = v.find_first_not_of(" \t");
        size_t e = v.find_last_not_of(" \t\r\n");
        t->contentRange = b == std::string::npos ? "" : v.substr(b, e - b + 1);
    }
    return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<THttpClient::TTransfer*>(user);
    size_t len = size * n;
    if (!t->checked && !t->Check()) return 0;
    if (!t->accepted) return len;
    if (t->expectBytes >= 0 && t->bytes + static_cast<long long>(len) > t->expectBytes) {
        t->refusal = "the answer is longer than the range asked for";
        return 0;
    }
    if (t->sink && !(*t->sink)(data, len)) {
        t->sinkFailed = true;
        return 0;
    }
    t->bytes += static_cast<long long>(len);
    return len;
}

int OnPrereq(void* user, char*, char*, int, int) {
    auto* t = static_cast<THttpClient::TTransfer*>(user);
    t->started = true;
    t->lastProgress = TClock::now();
    return CURL_PREREQFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<THttpClient::TTransfer*>(user);
    if (t->cancel && *t->cancel && (*t->cancel)()) {
        t->cancelled = true;
        return 1;
    }
    if (!t->started || t->readMs <= 0) return 0;
    auto now = TClock::now();
    if (dlnow + ulnow != t->lastMoved) {
        t->lastMoved = dlnow + ulnow;
        t->lastProgress = now;
        return 0;
    }
    if (now - t->lastProgress > std::chrono::milliseconds(t->readMs)) {
        t->readTimedOut = true;
        return 1;
    }
    return 0;
}

} // namespace

THttpClient::THttpClient(THttpClientOptions options) : FOptions(std::move(options)) {
    GlobalInit();
    CURL* c = curl_easy_init();
    if (!c) throw std::runtime_error("curl_easy_init failed");
    FCurl = c;
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, FOptions.agent.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(FOptions.connectMs));
    if (FOptions.lowSpeedBytes > 0 && FOptions.lowSpeedSeconds > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, FOptions.lowSpeedBytes);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, FOptions.lowSpeedSeconds);
    }
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (FOptions.bufferBytes > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, FOptions.bufferBytes);
    std::string noProxy = NoProxyList();
    curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str()); // libcurl copies option strings
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, OnPrereq);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
}

THttpClient::~THttpClient() {
    curl_easy_cleanup(static_cast<CURL*>(FCurl));
}

THttpResult THttpClient::Perform(const std::string& url, TTransfer& t) {
    CURL* c = static_cast<CURL*>(FCurl);
    t.curl = c;
    t.readMs = FOptions.readMs;
    t.cancel = &FOptions.cancel;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    CURLcode rc = curl_easy_perform(c);

    THttpResult r;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    long connects = 0;
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
    FConnects += connects;
    r.bytes = t.bytes;
    r.wholeBody = t.wholeBody;
    r.cancelled = t.cancelled;
    if (!t.checked) t.Check(); // an answer without a body (HEAD, an empty file)
    if (rc != CURLE_OK) {
        if (!t.refusal.empty())
            r.error = t.refusal;
        else if (t.sinkFailed)
            r.error = "the body could not be stored";
        else if (t.cancelled)
            r.error = "cancelled";
        else if (t.readTimedOut)
            r.error = "no data for " + std::to_string(FOptions.readMs) + " ms";
        else
            r.error = curl_easy_strerror(rc);
        r.timedOut = t.readTimedOut || rc == CURLE_OPERATION_TIMEDOUT;
    } else if (!t.refusal.empty()) {
        r.error = t.refusal;
    } else if (!t.accepted) {
        r.error = "HTTP status " + std::to_string(r.status);
    } else if (t.expectBytes >= 0 && t.bytes != t.expectBytes) {
        r.error = "the answer ended after " + std::to_string(t.bytes) + " of " +
                  std::to_string(t.expectBytes) + " bytes";
    } else {
        r.ok = true;
    }
    if (!r.ok) r.error += " (" + url + ")";
    return r;
}

THttpResult THttpClient::Get(const std::string& url, const THttpSink& sink) {
    CURL* c = static_cast<CURL*>(FCurl);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_RANGE, nullptr);
    TTransfer t;
    t.sink = &sink;
    return Perform(url, t);
}

THttpResult THttpClient::Get(const std::string& url, std::string& body) {
    body.clear();
    long long cap = FOptions.maxStringBody;
    THttpSink sink = [&](const char* d, size_t n) {
        if (static_cast<long long>(body.size() + n) > cap) return false;
        body.append(d, n);
        return true;
    };
    THttpResult r = Get(url, sink);
    if (!r.ok) body.clear();
    return r;
}

THttpResult THttpClient::GetToFile(const std::string& url, const std::string& path) {
    const int fd = OpenFile(path, TFileMode::Replace, 0666);
    if (fd < 0) {
        THttpResult r;
        r.error = "cannot create " + path + ": " + std::strerror(errno);
        return r;
    }
    THttpSink sink = [fd](const char* d, size_t n) {
        while (n > 0) {
            const long long w = WriteFd(fd, d, n);
            if (w <= 0) return false;
            d += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    };
    THttpResult r = Get(url, sink);
    if (CloseFd(fd) != 0 && r.ok) {
        r.ok = false;
        r.error = "cannot write " + path;
    }
    return r;
}

long long THttpClient::Head(const std::string& url, THttpResult* result) {
    CURL* c = static_cast<CURL*>(FCurl);
    curl_easy_setopt(c, CURLOPT_RANGE, nullptr);
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    TTransfer t;
    THttpResult r = Perform(url, t);
    curl_off_t len = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (result) *result = r;
    return r.ok && len >= 0 ? static_cast<long long>(len) : -1;
}

THttpResult THttpClient::GetRange(const std::string& url, long long first, long long last,
                                  const THttpSink& sink) {
    CURL* c = static_cast<CURL*>(FCurl);
    if (first < 0 || (last >= 0 && last < first)) {
        THttpResult r;
        r.error = "invalid range " + std::to_string(first) + "-" + std::to_string(last) + " (" + url + ")";
        return r;
    }
    std::string range = std::to_string(first) + "-" + (last >= 0 ? std::to_string(last) : "");
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    TTransfer t;
    t.sink = &sink;
    t.rangeFirst = first;
    t.rangeLast = last;
    THttpResult r = Perform(url, t);
    curl_easy_setopt(c, CURLOPT_RANGE, nullptr);
    return r;
}

} // namespace kastrel
