#include "common/uHttpServer.h"

#include "common/platform/uFileIo.h"
#include "common/platform/uHttpPolling.h"
#include "common/platform/uNet.h"
#include <microhttpd.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/uConnLimits.h"
#include "common/uFileAnswer.h"
#include "common/uHttpListener.h"
#include "common/uLog.h"
#include "common/uLogSummary.h"
#include "common/uLogText.h"
#include "common/uUrlText.h"

namespace kastrel {

namespace {

bool SameText(const std::string& a, const char* b) {
    return ::strcasecmp(a.c_str(), b) == 0;
}

std::string FindPair(const THttpPairs& pairs, const std::string& name) {
    for (const auto& [k, v] : pairs)
        if (SameText(k, name.c_str())) return v;
    return "";
}

std::string PeerOf(const sockaddr* addr) {
    char ip[INET6_ADDRSTRLEN] = "";
    if (addr->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, ip, sizeof ip);
    else if (addr->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, ip, sizeof ip);
    return ip;
}

} // namespace

// ---- request and response ----

std::string THttpRequest::Param(const std::string& name) const {
    return FindPair(params, name);
}

std::string THttpRequest::Header(const std::string& name) const {
    return FindPair(headers, name);
}

THttpResponse::~THttpResponse() {
    if (FFd >= 0) CloseFd(FFd);
}

THttpResponse::THttpResponse(THttpResponse&& o) noexcept
    : status(o.status), headers(std::move(o.headers)), body(std::move(o.body)), FFd(o.FFd),
      FOffset(o.FOffset), FLength(o.FLength), FParts(std::move(o.FParts)) {
    o.FFd = -1;
}

THttpResponse& THttpResponse::operator=(THttpResponse&& o) noexcept {
    if (this != &o) {
        if (FFd >= 0) CloseFd(FFd);
        status = o.status;
        headers = std::move(o.headers);
        body = std::move(o.body);
        FFd = o.FFd;
        FOffset = o.FOffset;
        FLength = o.FLength;
        FParts = std::move(o.FParts);
        o.FFd = -1;
    }
    return *this;
}

void THttpResponse::SetHeader(const std::string& name, const std::string& value) {
    for (auto& [k, v] : headers)
        if (SameText(k, name.c_str())) {
            v = value;
            return;
        }
    headers.emplace_back(name, value);
}

void THttpResponse::SetFile(int fd, std::uint64_t offset, std::uint64_t length) {
    if (FFd >= 0) CloseFd(FFd);
    FFd = fd;
    FOffset = offset;
    FLength = length;
    FParts.clear();
}

void THttpResponse::SetFileParts(int fd, std::vector<THttpBodyPart> parts) {
    if (FFd >= 0) CloseFd(FFd);
    FFd = fd;
    FOffset = 0;
    FLength = 0;
    for (const auto& p : parts) FLength += p.text.size() + p.length;
    FParts = std::move(parts);
}

int THttpResponse::ReleaseFile() {
    int fd = FFd;
    FFd = -1;
    return fd;
}

namespace {

// A body of parts (texts between pieces of one file), read as the library asks for it.
struct TPartsReader {
    int fd;
    std::vector<THttpBodyPart> parts;

    ~TPartsReader() { CloseFd(fd); }

    static ssize_t Read(void* cls, std::uint64_t pos, char* buf, size_t max) {
        auto* self = static_cast<TPartsReader*>(cls);
        size_t out = 0;
        std::uint64_t start = 0; // of the current part in the body
        for (const auto& p : self->parts) {
            std::uint64_t end = start + p.text.size() + p.length;
            if (pos < end && out < max) {
                std::uint64_t at = pos - start; // within the part
                if (at < p.text.size()) {
                    size_t n = std::min<size_t>(p.text.size() - at, max - out);
                    std::memcpy(buf + out, p.text.data() + at, n);
                    out += n;
                    pos += n;
                    at += n;
                }
                if (out < max && at >= p.text.size() && pos < end) {
                    std::uint64_t in = at - p.text.size();
                    std::uint64_t want = std::min<std::uint64_t>(p.length - in, max - out);
                    std::uint64_t got = ReadFilePiece(self->fd, buf + out, want, p.offset + in);
                    if (got < want) return MHD_CONTENT_READER_END_WITH_ERROR; // shrank under us
                    out += got;
                    pos += got;
                }
            }
            start = end;
        }
        return out ? static_cast<ssize_t>(out) : MHD_CONTENT_READER_END_OF_STREAM;
    }

    static void Free(void* cls) { delete static_cast<TPartsReader*>(cls); }
};

} // namespace

// ---- the server ----

namespace {
// What the accept decision hands to the connection's start: the two callbacks run one after
// the other on the same event thread.
struct TAdmitted {
    bool overLimit = false;
};
thread_local TAdmitted admission;
} // namespace

struct THttpServer::TImpl {
    static constexpr std::uint64_t kSmallBody = 256 * 1024;

    // One request. MHD holds a reference from the first call (the URI callback) to the
    // completion callback; a worker job holds another while it runs.
    struct TRequest {
        std::string rawUri;
        THttpRequest request;
        bool started = false; // the request has been read and dispatched
        bool onWorker = false;
        // Guarded by TImpl::mutex: the connection is suspended until resumed is set, and it
        // is resumed exactly once, by whoever sets it.
        MHD_Connection* connection = nullptr;
        bool resumed = false;
        bool answered = false;
        THttpResponse response;
        std::chrono::steady_clock::time_point deadline;
    };
    using TRequestPtr = std::shared_ptr<TRequest>;

    using TClock = std::chrono::steady_clock;
    // One connection, its socket context; guarded by mutex. Between requests (and before the
    // first) it awaits a head, which must be whole within the head bound counted from then,
    // whatever trickles in meanwhile.
    struct TConn {
        std::string ip;
        TSocket fd = NO_SOCKET;
        bool counted = true;      // holds its place in the limits until it closes
        bool overLimit = false;   // let in past a limit only to be answered 503
        bool requestSeen = false; // the request line of the next request has come
        bool busy = false;        // its head is in: the request is being served
        bool inBody = false;      // a body is being read and dropped
        bool closing = false;     // shut down by us; the library closes it next
        unsigned served = 0;      // requests completed on it
        long long bodyBytes = 0;
        TClock::time_point since;     // connected, or the end of the last request
        TClock::time_point bodySince; // the head came, a body follows
    };

    THttpServerOptions options;
    THandler handler;
    TOnWorker onWorker;
    TAcceptPolicy accept;
    TLogSink log;
    std::unique_ptr<TLogSummary> summary;

    std::mutex lifecycle; // Start and Stop
    MHD_Daemon* daemon = nullptr;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    TConnLimits limits{options};
    std::set<TConn*> conns;
    std::deque<TRequestPtr> queue;   // waiting for a worker
    std::set<TRequestPtr> suspended; // not yet resumed
    std::size_t workerRequests = 0;  // sent to the workers and not completed by MHD
    std::vector<std::thread> workers;
    std::thread reaper;

    void Log(const std::string& line) {
        if (log)
            log(line);
        else
            WriteLog(line);
    }

    // ---- MHD callbacks ----

    static MHD_Result OnAccept(void* cls, const sockaddr* addr, socklen_t) {
        return static_cast<TImpl*>(cls)->Accept(PeerOf(addr)) ? MHD_YES : MHD_NO;
    }

    bool Accept(const std::string& ip) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return false;
        }
        std::string refusal;
        if (accept && !accept(ip, refusal)) {
            summary->Report("refused " + ip, refusal);
            return false;
        }
        TAdmission decided;
        {
            std::lock_guard lock(mutex);
            decided = limits.Admit(ip, [this](const std::string* only) { return MakeRoom(only); });
        }
        admission.overLimit = decided.overLimit;
        if (!decided.line.empty()) summary->Report(decided.key, decided.line);
        return decided.admitted;
    }

    // With mutex held. Shuts down a connection that is only in the way: one whose peer has
    // closed already (its close has not been seen yet), else the idle keep-alive one that
    // finished its last request longest ago. ip: among that address's connections only.
    bool MakeRoom(const std::string* ip) {
        TConn* idlest = nullptr;
        for (TConn* c : conns) {
            if (!c->counted || c->closing || c->busy || (ip && c->ip != *ip)) continue;
            if (ip) {
                if (PeerHasClosed(c->fd)) {
                    Drop(c);
                    return true;
                }
            }
            if (c->served > 0 && !c->requestSeen && (!idlest || c->since < idlest->since)) idlest = c;
        }
        if (!idlest) return false;
        Drop(idlest);
        return true;
    }

    // With mutex held: the connection leaves the counts now and its socket is shut down, which
    // the library sees as a close.
    void Drop(TConn* c) {
        Uncount(c);
        c->closing = true;
        ShutdownSocket(c->fd);
    }

    void Uncount(TConn* c) {
        if (c->counted) {
            c->counted = false;
            limits.Uncount(c->ip);
        }
        if (c->overLimit) {
            c->overLimit = false;
            limits.EndRefusalAnswer();
        }
    }

    static TConn* ConnOf(MHD_Connection* c) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<TConn*>(info->socket_context) : nullptr;
    }

    static void OnConnection(void* cls, MHD_Connection* c, void** socketContext,
                             MHD_ConnectionNotificationCode code) {
        auto* self = static_cast<TImpl*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* conn = new TConn;
            if (const MHD_ConnectionInfo* info =
                    MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
                conn->ip = PeerOf(info->client_addr);
            if (const MHD_ConnectionInfo* info =
                    MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
                conn->fd = info->connect_fd;
            conn->overLimit = admission.overLimit;
            conn->counted = !conn->overLimit;
            admission = TAdmitted{};
            conn->since = TClock::now();
            {
                std::lock_guard lock(self->mutex);
                self->conns.insert(conn);
                *socketContext = conn;
            }
            self->changed.notify_all(); // the reaper learns of its head deadline
            return;
        }
        auto* conn = static_cast<TConn*>(*socketContext);
        if (!conn) return;
        {
            std::lock_guard lock(self->mutex);
            self->Uncount(conn);
            self->conns.erase(conn);
        }
        self->changed.notify_all();
        delete conn;
        *socketContext = nullptr;
    }

    static void* OnUri(void* cls, const char* uri, MHD_Connection* c) {
        auto* self = static_cast<TImpl*>(cls);
        if (TConn* conn = ConnOf(c)) {
            std::lock_guard lock(self->mutex);
            conn->requestSeen = true;
        }
        auto* holder = new TRequestPtr(std::make_shared<TRequest>());
        (*holder)->rawUri = uri ? uri : "";
        return holder;
    }

    static void OnCompleted(void* cls, MHD_Connection* c, void** reqCls, MHD_RequestTerminationCode toe) {
        auto* self = static_cast<TImpl*>(cls);
        // The reaper is woken only when this connection's new head deadline comes before the
        // time it sleeps until: waking it (and the workers on the same condition) on every
        // request would cost more than a small file's answer.
        bool wake = false;
        if (TConn* conn = ConnOf(c)) {
            std::lock_guard lock(self->mutex);
            conn->busy = conn->inBody = conn->requestSeen = false;
            conn->bodyBytes = 0;
            ++conn->served;
            conn->since = TClock::now();
            // Any other ending closes the connection: its place is free now, not when the
            // library gets round to the close.
            if (toe != MHD_REQUEST_TERMINATED_COMPLETED_OK) self->Uncount(conn);
            wake = self->HeadDeadline(conn) < self->reaperWake;
        }
        auto* holder = static_cast<TRequestPtr*>(*reqCls);
        if (holder && (*holder)->onWorker) {
            std::lock_guard lock(self->mutex);
            --self->workerRequests;
            wake = true; // Stop waits for these
        }
        if (wake) self->changed.notify_all();
        if (!holder) return;
        delete holder;
        *reqCls = nullptr;
    }

    static void OnMhdLog(void* cls, const char* fmt, va_list ap) {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        std::string line = buf;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        auto* self = static_cast<TImpl*>(cls);
        // The library's remarks may quote what a peer sent.
        line = LogText(line);
        self->summary->Report("mhd " + line, self->options.name + ": " + line);
    }

    static MHD_Result OnRequest(void* cls, MHD_Connection* c, const char*, const char* method, const char*,
                                const char*, size_t* uploadSize, void** reqCls) {
        auto* self = static_cast<TImpl*>(cls);
        auto* holder = static_cast<TRequestPtr*>(*reqCls);
        if (!holder) return MHD_NO;
        TRequest& r = **holder;
        if (!r.started) {
            if (*uploadSize != 0) { // a body is read and dropped: no command takes one
                if (TConn* conn = ConnOf(c)) {
                    std::lock_guard lock(self->mutex);
                    conn->bodyBytes += static_cast<long long>(*uploadSize);
                }
                *uploadSize = 0;
                return MHD_YES;
            }
            if (r.request.method.empty()) { // the first call: headers are in, a body may follow
                r.request.method = method ? method : "";
                if (r.request.method.empty()) r.request.method = "?";
                bool overLimit = false;
                if (TConn* conn = ConnOf(c)) {
                    std::lock_guard lock(self->mutex);
                    conn->busy = conn->inBody = true;
                    conn->bodySince = TClock::now();
                    overLimit = conn->overLimit;
                }
                if (overLimit) {
                    // Its head came in time: it is told to come back, and the connection goes.
                    r.started = true;
                    THttpResponse busy = Unavailable();
                    busy.SetHeader("Retry-After", std::to_string(self->options.retryAfterSeconds));
                    busy.SetHeader("Connection", "close");
                    return self->Queue(c, busy);
                }
                return MHD_YES;
            }
            if (TConn* conn = ConnOf(c)) {
                std::lock_guard lock(self->mutex);
                conn->inBody = false;
            }
            r.started = true;
            return self->Dispatch(c, *holder);
        }
        // Called again after a resume: the worker's answer.
        *uploadSize = 0;
        THttpResponse response;
        {
            std::lock_guard lock(self->mutex);
            response = std::move(r.response);
        }
        return self->Queue(c, response);
    }

    MHD_Result Dispatch(MHD_Connection* c, const TRequestPtr& r) {
        THttpRequest& q = r->request;
        size_t mark = r->rawUri.find('?');
        q.path = DecodeUrlText(r->rawUri.substr(0, mark), false);
        if (mark != std::string::npos) q.rawQuery = r->rawUri.substr(mark + 1);
        q.params = ParseQueryText(q.rawQuery);
        MHD_get_connection_values(
            c, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
                static_cast<THttpPairs*>(cls)->emplace_back(key ? key : "", value ? value : "");
                return MHD_YES;
            },
            &q.headers);
        // The address was written out once, when the connection came.
        if (const TConn* conn = ConnOf(c))
            q.peerIP = conn->ip; // set before the connection was shared, never changed
        else if (const MHD_ConnectionInfo* info =
                     MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
            q.peerIP = PeerOf(info->client_addr);

        if (!onWorker || !onWorker(q)) {
            THttpResponse response;
            Run(q, response);
            return Queue(c, response);
        }
        {
            std::lock_guard lock(mutex);
            if (!stopping && queue.size() < options.workerQueue) {
                r->onWorker = true;
                r->connection = c;
                r->deadline = std::chrono::steady_clock::now() + options.workerDeadline;
                ++workerRequests;
            }
        }
        if (!r->onWorker) {
            THttpResponse busy = Unavailable();
            return Queue(c, busy);
        }
        // Suspended before any worker can see it, so the one resume always finds it suspended.
        // No library call is made under our lock: its callbacks take that lock.
        MHD_suspend_connection(c);
        bool late = false;
        {
            std::lock_guard lock(mutex);
            late = stopping;
            if (!late) {
                suspended.insert(r);
                queue.push_back(r);
            }
        }
        if (late) {
            Resume(r, Unavailable());
            return MHD_YES;
        }
        changed.notify_all();
        return MHD_YES;
    }

    void Run(const THttpRequest& q, THttpResponse& response) {
        try {
            handler(q, response);
        } catch (const std::exception& e) {
            Log(options.name + ": request " + LogText(q.path) + " from " + q.peerIP +
                " failed: " + LogText(e.what()));
            response = THttpResponse();
            response.status = 500;
        }
    }

    MHD_Result Queue(MHD_Connection* c, THttpResponse& r) {
        MHD_Response* m = nullptr;
        if (r.HasFile() && !r.FileParts().empty()) {
            auto* reader = new TPartsReader{r.ReleaseFile(), r.FileParts()};
            m = MHD_create_response_from_callback(r.FileLength(), 64 * 1024, &TPartsReader::Read, reader,
                                                  &TPartsReader::Free);
            if (!m) delete reader;
        } else if (r.HasFile() && r.FileLength() <= kSmallBody) {
            // A small body is read here and goes out in one write with the head: sent apart,
            // the head alone costs a packet and a wake-up of the reader, which for a page of
            // slides is most of the cost of the request.
            void* body = std::malloc(r.FileLength() ? r.FileLength() : 1);
            std::uint64_t got =
                body ? ReadFilePiece(r.FileFd(), static_cast<char*>(body), r.FileLength(), r.FileOffset())
                     : 0;
            CloseFd(r.ReleaseFile());
            if (!body || got < r.FileLength()) { // shrank or failed under us: end the connection
                std::free(body);
                return MHD_NO;
            }
            m = MHD_create_response_from_buffer_with_free_callback(got, body, &std::free);
            if (!m) std::free(body);
        } else if (r.HasFile()) {
            int fd = r.ReleaseFile();
            m = MHD_create_response_from_fd_at_offset64(r.FileLength(), fd, r.FileOffset());
            if (!m) CloseFd(fd);
        } else {
            m = MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
        }
        if (!m) return MHD_NO;
        for (const auto& [k, v] : r.headers) MHD_add_response_header(m, k.c_str(), v.c_str());
        MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(r.status), m);
        MHD_destroy_response(m);
        return ok;
    }

    // Hands the answer over and takes the connection to resume; null when it was taken
    // already (the deadline or the stop came first). Only the taker resumes it.
    MHD_Connection* Claim(const TRequestPtr& r, THttpResponse&& response) {
        std::lock_guard lock(mutex);
        if (r->resumed) return nullptr;
        r->resumed = true;
        // Whoever answers first: a handler still at work learns that its answer is not awaited.
        r->request.cancelled->store(true);
        r->response = std::move(response);
        suspended.erase(r);
        MHD_Connection* c = r->connection;
        r->connection = nullptr;
        return c;
    }

    // Outside the lock: the library's callbacks take it. The connection cannot go away while
    // it is suspended.
    bool Resume(const TRequestPtr& r, THttpResponse&& response) {
        MHD_Connection* c = Claim(r, std::move(response));
        if (c) MHD_resume_connection(c);
        return c != nullptr;
    }

    static THttpResponse Unavailable() {
        THttpResponse r;
        r.status = 503;
        return r;
    }

    void Worker() {
        for (;;) {
            TRequestPtr r;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || !queue.empty(); });
                if (queue.empty()) return; // stopping, nothing left
                r = queue.front();
                queue.pop_front();
                if (r->resumed) continue; // its deadline passed while it waited
            }
            THttpResponse response;
            Run(r->request, response);
            Resume(r, std::move(response));
        }
    }

    // Answers jobs past their deadline and writes due log summaries.
    // With mutex held: when conn must have its head (or, reading a body, the next part of it)
    // by; max() for a connection being served.
    // With mutex held: when the reaper wakes next (min() while it is awake).
    TClock::time_point reaperWake = TClock::time_point::min();

    TClock::time_point HeadDeadline(const TConn* c) const {
        if (c->closing) return TClock::time_point::max();
        const auto head = std::chrono::seconds(options.requestHeadSeconds);
        if (!c->busy) return c->since + head;
        if (!c->inBody) return TClock::time_point::max();
        const long long rate = std::max<long long>(1, options.minBodyBytesPerSecond);
        return c->bodySince + head + std::chrono::seconds(c->bodyBytes / rate);
    }

    // With mutex held: shuts down every connection past its head deadline.
    void CloseLateHeads(TClock::time_point now, std::vector<std::string>& peers) {
        for (TConn* c : conns) {
            if (HeadDeadline(c) > now) continue;
            peers.push_back(c->ip);
            Drop(c);
        }
    }

    void Reap() {
        auto interval = std::chrono::milliseconds(options.summaryIntervalMs);
        auto nextFlush = std::chrono::steady_clock::now() + interval;
        std::unique_lock lock(mutex);
        while (!stopping) {
            // Computed under the same hold of the lock as the wait, so that no connection that
            // starts meanwhile is missed.
            auto nextHead = TClock::time_point::max();
            for (const TConn* c : conns) nextHead = std::min(nextHead, HeadDeadline(c));
            auto wake = std::min(nextFlush, nextHead);
            for (const auto& r : suspended) wake = std::min(wake, r->deadline);
            // A connection that starts or finishes a request wakes it (its deadline may be the
            // earliest); otherwise it sleeps until the earliest deadline.
            reaperWake = wake;
            changed.wait_until(lock, wake);
            reaperWake = TClock::time_point::min(); // awake: it looks at every deadline before sleeping again
            auto now = std::chrono::steady_clock::now();
            std::vector<std::string> lateHeads;
            CloseLateHeads(now, lateHeads);
            if (!lateHeads.empty()) {
                lock.unlock();
                for (const auto& ip : lateHeads)
                    summary->Report("head " + ip, options.name + ": connection from " + ip +
                                                      " closed: its request did not arrive whole within " +
                                                      std::to_string(options.requestHeadSeconds) + " s");
                lock.lock();
            }
            std::vector<TRequestPtr> late;
            for (const auto& r : suspended)
                if (r->deadline <= now) late.push_back(r);
            if (!late.empty() || now >= nextFlush) {
                lock.unlock();
                for (const auto& r : late) {
                    MHD_Connection* c = Claim(r, Unavailable());
                    if (!c) continue;
                    // Logged before the answer goes out, so the line is there when the caller has it.
                    Log(options.name + ": request " + LogText(r->request.path) + " from " +
                        r->request.peerIP + " not answered within " +
                        std::to_string(options.workerDeadline.count()) + " ms");
                    MHD_resume_connection(c);
                }
                if (now >= nextFlush) {
                    summary->Flush();
                    nextFlush = now + interval;
                }
                lock.lock();
            }
        }
    }

    bool Start(std::string* error) {
        std::lock_guard life(lifecycle);
        if (daemon) return true;
        // Bound here rather than by the library, so that a refusal names the port asked for
        // and the system's own reason.
        const std::string where = options.address + ":" + std::to_string(options.port);
        int boundPort = 0;
        TSocket listenFd = OpenHttpListener(options, boundPort, error);
        if (listenFd == NO_SOCKET) return false;
        summary = std::make_unique<TLogSummary>([this](const std::string& line) { Log(line); },
                                                options.summaryIntervalMs);
        stopping = false;
        unsigned threads = options.eventThreads ? options.eventThreads : 1;
        // Our own count decides (on accept, where the address is known); the library's
        // limit is only kept out of the way, since it divides it among the event threads.
        unsigned mhdLimit =
            (options.maxConnections + options.maxRefusalAnswers + options.maxPerAddress) * threads + 16;
        unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | HttpServerPolling() | MHD_ALLOW_SUSPEND_RESUME |
                         MHD_USE_ERROR_LOG;
        std::string bindError;
        startError = &bindError;
        auto item = [](MHD_OPTION o, intptr_t v, void* p) { return MHD_OptionItem{o, v, p}; };
        auto fn = [](auto f) { return reinterpret_cast<void*>(f); };
        // The logger first, so that the library's remarks on the options below reach it.
        std::vector<MHD_OptionItem> items = {
            item(MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&TImpl::OnStartLog), this),
            item(MHD_OPTION_LISTEN_SOCKET, listenFd, nullptr),
            item(MHD_OPTION_CONNECTION_TIMEOUT, options.connectionTimeoutS, nullptr),
            item(MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(options.connectionMemory),
                 nullptr),
            item(MHD_OPTION_CONNECTION_LIMIT, mhdLimit, nullptr),
            item(MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(fn(&TImpl::OnConnection)), this),
            item(MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(fn(&TImpl::OnCompleted)), this),
            item(MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(fn(&TImpl::OnUri)), this),
        };
        if (threads > 1) items.push_back(item(MHD_OPTION_THREAD_POOL_SIZE, threads, nullptr));
        items.push_back(item(MHD_OPTION_END, 0, nullptr));
        daemon = MHD_start_daemon(flags, 0, &TImpl::OnAccept, this, &TImpl::OnRequest, this, MHD_OPTION_ARRAY,
                                  items.data(), MHD_OPTION_END);
        startError = nullptr;
        if (!daemon) {
            if (error) *error = "cannot listen on " + where + (bindError.empty() ? "" : ": " + bindError);
            summary.reset();
            return false;
        }
        port = boundPort;
        for (unsigned i = 0; i < (options.workerThreads ? options.workerThreads : 1); ++i)
            workers.emplace_back([this] { Worker(); });
        Log(ListeningLine(options, port));
        reaper = std::thread([this] { Reap(); });
        return true;
    }

    // While starting, the library's messages (a bind failure above all) become the error.
    std::string* startError = nullptr;
    static void OnStartLog(void* cls, const char* fmt, va_list ap) {
        auto* self = static_cast<TImpl*>(cls);
        if (self->startError) {
            char buf[512];
            std::vsnprintf(buf, sizeof buf, fmt, ap);
            std::string line = buf;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (self->startError->empty()) *self->startError = line;
            return;
        }
        OnMhdLog(cls, fmt, ap);
    }

    void Stop() {
        std::lock_guard life(lifecycle);
        if (!daemon) return;
        // New connections are refused on accept from here on. (The library's quiesce would do
        // it too, but with a thread pool on epoll it races the event threads and can abort.)
        std::vector<TRequestPtr> waiting;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            waiting.assign(queue.begin(), queue.end());
            queue.clear();
        }
        changed.notify_all();
        for (const auto& r : waiting) Resume(r, Unavailable());
        // Running handlers end on their own and resume their connections.
        for (auto& w : workers) w.join();
        workers.clear();
        reaper.join();
        {
            // Anything still suspended (its worker never got it) is answered now.
            std::vector<TRequestPtr> left;
            {
                std::lock_guard lock(mutex);
                left.assign(suspended.begin(), suspended.end());
            }
            for (const auto& r : left) Resume(r, Unavailable());
        }
        // Let the resumed answers go out before the connections are closed.
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, options.stopGrace, [&] { return workerRequests == 0; });
        }
        MHD_stop_daemon(daemon);
        daemon = nullptr;
        port = 0;
        summary->Flush(true);
        summary.reset();
        std::lock_guard lock(mutex);
        limits.Clear();
        workerRequests = 0;
    }
};

THttpServer::THttpServer(THttpServerOptions options, THandler handler, TOnWorker onWorker,
                         TAcceptPolicy accept, TLogSink log)
    : FImpl(std::make_unique<TImpl>()) {
    FImpl->options = std::move(options);
    FImpl->handler = std::move(handler);
    FImpl->onWorker = std::move(onWorker);
    FImpl->accept = std::move(accept);
    FImpl->log = std::move(log);
}

THttpServer::~THttpServer() {
    Stop();
}

bool THttpServer::Start(std::string* error) {
    return FImpl->Start(error);
}

void THttpServer::Stop() {
    FImpl->Stop();
}

bool THttpServer::Running() const {
    std::lock_guard life(FImpl->lifecycle);
    return FImpl->daemon != nullptr;
}

int THttpServer::Port() const {
    std::lock_guard life(FImpl->lifecycle);
    return FImpl->port;
}

std::size_t THttpServer::RefusalAnswers() const {
    std::lock_guard lock(FImpl->mutex);
    return FImpl->limits.RefusalAnswers();
}

std::size_t THttpServer::Connections() const {
    std::lock_guard lock(FImpl->mutex);
    return FImpl->limits.Connections();
}

} // namespace kastrel
