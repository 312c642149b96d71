#include "common/uEventHttpServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <strings.h>
#include <thread>
#include <vector>

#include "common/platform/uEventPoll.h"
#include "common/platform/uFileIo.h"
#include "common/platform/uNet.h"
#include "common/platform/uSocketIo.h"
#include "common/uAnswerText.h"
#include "common/uConnLimits.h"
#include "common/uFileAnswer.h"
#include "common/uHttpListener.h"
#include "common/uLog.h"
#include "common/uLogSummary.h"
#include "common/uLogText.h"
#include "common/uRequestHead.h"
#include "common/uUrlText.h"

namespace kastrel {

namespace {

using TClock = std::chrono::steady_clock;

// A body up to this size is read into the send buffer and goes out in one write with the
// head; a larger one is sent from the file.
constexpr std::uint64_t kSmallBody = 64 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;
constexpr int kTickMs = 250;                         // how often deadlines are looked at
constexpr auto kDrainTime = std::chrono::seconds(2); // a refused request's rest is read this long

std::int64_t Ticks(TClock::time_point t) {
    return t.time_since_epoch().count();
}

} // namespace

struct TEventHttpServer::TImpl {
    struct TLoop;

    // What is left to send of an answer: text, then a piece of the answer's file.
    struct TPiece {
        std::string text;
        std::uint64_t offset = 0, length = 0;
    };

    enum class TPhase { Head, Body, Closing, Draining };

    // One connection, owned by its event thread. The atomics are read under the server's lock by
    // another thread making room at a limit.
    struct TConn {
        TSocket fd = NO_SOCKET;
        std::string ip;
        TLoop* loop = nullptr;
        bool counted = false; // under mutex: holds its place in the limits
        // Let in past a limit only to be answered 503: set before the connection is shared, and
        // changed by its owner only (making room passes it by), so read without the lock.
        std::atomic<bool> overLimit{false};
        std::atomic<bool> closing{false}; // shut down to make room
        std::atomic<bool> busy{false};    // a head is in: the request is being served
        std::atomic<bool> requestSeen{false};
        std::atomic<unsigned> served{0};
        std::atomic<std::int64_t> since{0}; // connected, or the end of the last request

        TPhase phase = TPhase::Head;
        bool readReady = false; // bytes may wait: the last read did not find the socket empty
        bool keepAlive = true;
        std::string in; // bytes read and not yet taken
        TRequestHead head;
        THttpRequest request;
        std::uint64_t bodyLeft = 0;
        TChunkedSkipper chunks;
        long long bodyBytes = 0;
        TClock::time_point bodySince, progress, drainUntil;
        // The answer not yet sent: its pieces from next on, the file they come from.
        std::vector<TPiece> pieces;
        std::size_t next = 0;
        std::size_t textSent = 0;
        int file = -1;
        bool closeAfter = false;
        bool dead = false;       // closed; freed after the events at hand
        std::size_t scanned = 0; // bytes of in looked at for a line's end
    };

    struct TLoop {
        TEventPoll poll;
        std::vector<TConn*> conns;
        std::vector<TConn*> dead; // closed during the events at hand
        // Read once per wake-up: what the events at hand count their progress and deadlines from.
        TClock::time_point now = TClock::now();
        std::thread thread;
    };

    THttpServerOptions options;
    THandler handler;
    TAcceptPolicy accept;
    TLogSink log;
    std::unique_ptr<TLogSummary> summary;

    mutable std::mutex lifecycle;
    TSocket listenFd = NO_SOCKET;
    int port = 0;
    std::vector<std::unique_ptr<TLoop>> loops;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    TConnLimits limits{options};
    std::set<TConn*> conns; // every open one, for making room

    void Log(const std::string& line) {
        if (log)
            log(line);
        else
            WriteLog(line);
    }

    // ---- accepting ----

    void AcceptSome(TLoop& loop) {
        for (int i = 0; i < 8; ++i) {
            char peer[64];
            TSocket fd = AcceptConnection(listenFd, peer, sizeof peer);
            if (fd == NO_SOCKET) return;
            Admit(loop, fd, peer);
        }
    }

    void Admit(TLoop& loop, TSocket fd, const std::string& ip) {
        std::string refusal;
        if (stopping || (accept && !accept(ip, refusal))) {
            if (!refusal.empty()) summary->Report("refused " + ip, refusal);
            CloseSocket(fd);
            return;
        }
        auto* c = new TConn;
        c->fd = fd;
        c->ip = ip;
        c->loop = &loop;
        c->progress = c->loop->now;
        c->since = Ticks(c->progress);
        TAdmission decided;
        {
            std::lock_guard lock(mutex);
            decided = limits.Admit(ip, [this](const std::string* only) { return MakeRoom(only); });
            if (decided.admitted) {
                c->overLimit = decided.overLimit;
                c->counted = !decided.overLimit;
                conns.insert(c);
            }
        }
        if (!decided.line.empty()) summary->Report(decided.key, decided.line);
        if (!decided.admitted) {
            CloseSocket(fd);
            delete c;
            return;
        }
        SetNoDelay(fd);
        c->request.peerIP = ip;
        loop.conns.push_back(c);
        if (!loop.poll.AddConnection(fd, c)) Close(c);
    }

    // With mutex held. Shuts down a connection that is only in the way: one whose peer has
    // closed already (its close has not been seen yet), else the idle keep-alive one that
    // finished its last request longest ago. ip: among that address's connections only.
    bool MakeRoom(const std::string* ip) {
        TConn* idlest = nullptr;
        for (TConn* c : conns) {
            if (!c->counted || c->closing || c->busy || (ip && c->ip != *ip)) continue;
            if (ip && PeerHasClosed(c->fd)) {
                Drop(c);
                return true;
            }
            if (c->served > 0 && !c->requestSeen && (!idlest || c->since < idlest->since)) idlest = c;
        }
        if (!idlest) return false;
        Drop(idlest);
        return true;
    }

    // With mutex held: out of the counts now; its owner sees the shutdown as a close.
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

    // On the owner's thread: the connection goes; its place is given back first.
    void Close(TConn* c) {
        {
            std::lock_guard lock(mutex);
            Uncount(c);
            conns.erase(c);
        }
        CloseSocket(c->fd);
        if (c->file >= 0) CloseFd(c->file);
        c->fd = NO_SOCKET;
        c->dead = true;
        auto& list = c->loop->conns;
        list.erase(std::find(list.begin(), list.end(), c));
        c->loop->dead.push_back(c);
    }

    // ---- a connection's turn ----

    // Reads, answers and sends what it can; false when the connection was closed.
    bool Turn(TConn* c, std::string& scratch, char* buf) {
        for (;;) {
            if (!Flush(c)) return false;
            if (!c->pieces.empty()) return true; // the socket is full: wait for it to drain
            if (c->phase == TPhase::Closing) {
                // Our side ends; what the peer still sends is read and dropped for a while, so
                // that it gets the answer rather than a reset.
                ShutdownSending(c->fd);
                c->phase = TPhase::Draining;
                c->drainUntil = c->loop->now + kDrainTime;
            }
            if (!c->in.empty() && c->phase != TPhase::Draining) {
                bool more = Take(c, scratch);
                // The answer goes out from the thread's buffer; only what the socket does not
                // take now is kept with the connection.
                if (!scratch.empty() && !SendNow(c, scratch)) return false;
                if (more || !c->pieces.empty() || c->phase == TPhase::Closing) continue;
            }
            if (!c->readReady) return true;
            long long n = SocketRecv(c->fd, buf, kReadSize);
            if (n < 0) {
                int e = LastSocketError();
                if (e == EAGAIN || e == EWOULDBLOCK) {
                    c->readReady = false;
                    return true;
                }
                Close(c);
                return false;
            }
            if (n == 0) {
                Close(c);
                return false;
            }
            if (static_cast<std::size_t>(n) < kReadSize) c->readReady = false;
            c->progress = c->loop->now;
            if (c->phase == TPhase::Draining) continue;
            c->in.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Takes what the bytes read hold: a head, a piece of a body, a whole request answered into
    // out. True when it may take more at once.
    bool Take(TConn* c, std::string& out) {
        if (c->phase == TPhase::Body) {
            std::size_t n = 0;
            if (c->head.chunked) {
                n = c->chunks.Feed(c->in);
                if (c->chunks.Bad()) return Refuse(c, out, 400);
            } else {
                n = static_cast<std::size_t>(std::min<std::uint64_t>(c->bodyLeft, c->in.size()));
                c->bodyLeft -= n;
            }
            c->in.erase(0, n);
            c->bodyBytes += static_cast<long long>(n);
            if (c->head.chunked ? !c->chunks.Done() : c->bodyLeft > 0) return false;
            c->phase = TPhase::Head;
            Answer(c, out);
            return true;
        }
        // A head trickling in is parsed again only once a line has ended (or it outgrew its
        // bound): not once per byte.
        const std::size_t scanned = c->scanned;
        c->scanned = c->in.size();
        if (scanned > 0 && c->in.size() <= options.connectionMemory &&
            c->in.find('\n', scanned) == std::string::npos)
            return false;
        std::size_t used = 0;
        THeadStatus st = ParseRequestHead(c->in, options.connectionMemory, c->head, used);
        if (st == THeadStatus::Incomplete) {
            if (!c->in.empty() && c->in.find_first_not_of("\r\n") != std::string::npos) c->requestSeen = true;
            return false;
        }
        c->requestSeen = true;
        c->busy = true;
        if (st == THeadStatus::Bad) return Refuse(c, out, 400);
        if (st == THeadStatus::UriTooLong) return Refuse(c, out, 414);
        if (st == THeadStatus::HeadTooLarge) return Refuse(c, out, 431);
        c->in.erase(0, used);
        c->scanned = 0;
        c->keepAlive = c->head.keepAlive;
        if (c->overLimit.load(std::memory_order_relaxed)) {
            // Its head came in time: it is told to come back, and the connection goes.
            return Refuse(c, out, 503, "Retry-After: " + std::to_string(options.retryAfterSeconds) + "\r\n");
        }
        if (c->head.chunked || c->head.contentLength > 0) {
            c->phase = TPhase::Body;
            c->bodyLeft = c->head.contentLength;
            c->chunks = TChunkedSkipper{};
            c->bodyBytes = 0;
            c->bodySince = c->loop->now;
            if (c->head.expectContinue) out += "HTTP/1.1 100 Continue\r\n\r\n";
            return true;
        }
        Answer(c, out);
        return true;
    }

    bool Refuse(TConn* c, std::string& out, int status, const std::string& extra = "") {
        AppendPlainAnswer(out, status, extra, true);
        c->phase = TPhase::Closing;
        c->in.clear();
        return false;
    }

    void Answer(TConn* c, std::string& out) {
        const std::size_t begin = out.size();
        THttpRequest& q = c->request;
        const std::string& target = c->head.target;
        std::size_t mark = target.find('?');
        q.method.swap(c->head.method);
        q.path = DecodeUrlText(mark == std::string::npos ? target : target.substr(0, mark), false);
        q.rawQuery.assign(mark == std::string::npos ? std::string() : target.substr(mark + 1));
        q.params = q.rawQuery.empty() ? THttpPairs{} : ParseQueryText(q.rawQuery);
        q.headers.swap(c->head.headers);
        THttpResponse r;
        try {
            handler(q, r);
        } catch (const std::exception& e) {
            Log(options.name + ": request " + LogText(q.path) + " from " + q.peerIP +
                " failed: " + LogText(e.what()));
            r = THttpResponse();
            r.status = 500;
        }
        bool close = !c->keepAlive || stopping;
        for (const auto& [k, v] : r.headers)
            if (::strcasecmp(k.c_str(), "Connection") == 0 && ::strcasecmp(v.c_str(), "close") == 0)
                close = true;
        const bool head = q.method == "HEAD";
        const std::uint64_t length = r.HasFile() ? r.FileLength() : r.body.size();
        AppendAnswerHead(out, r, length,
                         close                ? TConnectionLine::Close
                         : c->head.minor == 0 ? TConnectionLine::KeepAlive
                                              : TConnectionLine::None);
        if (close) c->phase = TPhase::Closing;
        const bool bodiless = head || r.status == 304 || r.status == 204 || r.status < 200;
        if (bodiless) {
        } else if (!r.HasFile()) {
            out += r.body;
        } else if (length <= kSmallBody) {
            // Read here so that it goes out in one write with the head: sent apart, the head
            // alone costs a packet and a wake-up of the reader.
            std::size_t at = out.size();
            out.resize(at + length);
            if (r.FileParts().empty()) {
                if (ReadFilePiece(r.FileFd(), out.data() + at, length, r.FileOffset()) < length)
                    return Broken(c, out, begin);
            } else {
                for (const auto& p : r.FileParts()) {
                    std::memcpy(out.data() + at, p.text.data(), p.text.size());
                    at += p.text.size();
                    if (ReadFilePiece(r.FileFd(), out.data() + at, p.length, p.offset) < p.length)
                        return Broken(c, out, begin);
                    at += p.length;
                }
            }
        } else {
            // The head goes first (out is queued before these), then the file's pieces.
            c->file = r.ReleaseFile();
            if (r.FileParts().empty()) {
                c->pieces.push_back({std::string(), r.FileOffset(), r.FileLength()});
            } else {
                for (const auto& p : r.FileParts()) c->pieces.push_back({p.text, p.offset, p.length});
            }
        }
        EndRequest(c);
    }

    // The file shrank or failed under us: what was promised cannot be sent, the connection ends.
    void Broken(TConn* c, std::string& out, std::size_t begin) {
        out.resize(begin);
        c->phase = TPhase::Closing;
        c->closeAfter = true;
        EndRequest(c);
    }

    void EndRequest(TConn* c) {
        c->busy = false;
        c->requestSeen = false;
        c->served.fetch_add(1, std::memory_order_relaxed);
        c->since = Ticks(c->loop->now);
    }

    // Sends out (the head of what is queued) at once, keeping what the socket does not take;
    // false when the connection closed.
    bool SendNow(TConn* c, std::string& out) {
        long long n = SocketSend(c->fd, out.data(), out.size());
        if (n < 0) {
            int e = LastSocketError();
            if (e != EAGAIN && e != EWOULDBLOCK) {
                out.clear();
                Close(c);
                return false;
            }
            n = 0;
        }
        if (n > 0) c->progress = c->loop->now;
        if (static_cast<std::size_t>(n) < out.size()) {
            TPiece p;
            p.text.assign(out, static_cast<std::size_t>(n), std::string::npos);
            c->pieces.insert(c->pieces.begin() + static_cast<long>(c->next), std::move(p));
        }
        out.clear();
        return true;
    }

    // Sends what is queued until done or the socket is full; false when the connection closed.
    bool Flush(TConn* c) {
        while (c->next < c->pieces.size()) {
            TPiece& p = c->pieces[c->next];
            if (c->textSent < p.text.size()) {
                long long n = SocketSend(c->fd, p.text.data() + c->textSent, p.text.size() - c->textSent);
                if (n < 0) return SendFailed(c);
                c->textSent += static_cast<std::size_t>(n);
                c->progress = c->loop->now;
                continue;
            }
            if (p.length > 0) {
                long long n =
                    SocketSendFile(c->fd, c->file, p.offset,
                                   static_cast<std::size_t>(std::min<std::uint64_t>(p.length, 1u << 30)));
                if (n < 0) return SendFailed(c);
                if (n == 0) { // the file shrank under us
                    Close(c);
                    return false;
                }
                p.offset += static_cast<std::uint64_t>(n);
                p.length -= static_cast<std::uint64_t>(n);
                c->progress = c->loop->now;
                continue;
            }
            ++c->next;
            c->textSent = 0;
        }
        if (!c->pieces.empty()) {
            c->pieces.clear();
            c->next = 0;
            if (c->file >= 0) {
                CloseFd(c->file);
                c->file = -1;
            }
        }
        if (c->closeAfter) {
            Close(c);
            return false;
        }
        return true;
    }

    bool SendFailed(TConn* c) {
        int e = LastSocketError();
        if (e == EAGAIN || e == EWOULDBLOCK) {
            if (c->next > 0) { // what went out is let go
                c->pieces.erase(c->pieces.begin(), c->pieces.begin() + static_cast<long>(c->next));
                c->next = 0;
            }
            return true;
        }
        Close(c);
        return false;
    }

    // ---- deadlines ----

    void Sweep(TLoop& loop, TClock::time_point now) {
        const auto headBound = std::chrono::seconds(options.requestHeadSeconds);
        const auto idleBound = std::chrono::seconds(options.connectionTimeoutS);
        const long long rate = std::max<long long>(1, options.minBodyBytesPerSecond);
        std::vector<TConn*> late;
        std::vector<TConn*> timedOut;
        for (TConn* c : loop.conns) {
            if (c->closing) {
                timedOut.push_back(c);
                continue;
            }
            if (c->phase == TPhase::Draining) {
                if (now >= c->drainUntil) timedOut.push_back(c);
                continue;
            }
            if (options.connectionTimeoutS && now - c->progress >= idleBound) {
                timedOut.push_back(c);
                continue;
            }
            TClock::time_point due = TClock::time_point::max();
            if (c->phase == TPhase::Body)
                due = c->bodySince + headBound + std::chrono::seconds(c->bodyBytes / rate);
            else if (c->phase == TPhase::Head && c->pieces.empty())
                due = TClock::time_point(TClock::duration(c->since.load())) + headBound;
            if (due <= now) late.push_back(c);
        }
        for (TConn* c : timedOut)
            if (!c->dead) Close(c);
        for (TConn* c : late) {
            // Logged before the close, so that the line is there when the peer sees the end.
            summary->Report("head " + c->ip, options.name + ": connection from " + c->ip +
                                                 " closed: its request did not arrive whole within " +
                                                 std::to_string(options.requestHeadSeconds) + " s");
            Close(c);
        }
    }

    void Run(TLoop& loop) {
        std::string scratch;
        scratch.reserve(kSmallBody + 4096);
        std::vector<char> buf(kReadSize);
        TPollEvent events[64];
        auto nextSweep = TClock::now() + std::chrono::milliseconds(kTickMs);
        auto nextFlush = TClock::now() + std::chrono::milliseconds(options.summaryIntervalMs);
        while (!stopping) {
            int n = loop.poll.Wait(events, 64, kTickMs);
            loop.now = TClock::now();
            for (int i = 0; i < n && !stopping; ++i) {
                void* tag = events[i].tag;
                if (!tag) continue; // woken to stop
                if (tag == &listenFd) {
                    AcceptSome(loop);
                    continue;
                }
                auto* c = static_cast<TConn*>(tag);
                if (c->dead) continue; // closed earlier in this batch
                if (events[i].readable) c->readReady = true;
                Turn(c, scratch, buf.data());
            }
            for (TConn* c : loop.dead) delete c;
            loop.dead.clear();
            const auto now = loop.now;
            if (now >= nextSweep) {
                Sweep(loop, now);
                nextSweep = now + std::chrono::milliseconds(kTickMs);
            }
            if (now >= nextFlush) {
                summary->Flush();
                nextFlush = now + std::chrono::milliseconds(options.summaryIntervalMs);
            }
        }
        while (!loop.conns.empty()) Close(loop.conns.back());
        for (TConn* c : loop.dead) delete c;
        loop.dead.clear();
    }

    bool Start(std::string* error) {
        std::lock_guard life(lifecycle);
        if (listenFd != NO_SOCKET) return true;
        TSocket fd = OpenHttpListener(options, port, error);
        if (fd == NO_SOCKET) return false;
        summary = std::make_unique<TLogSummary>([this](const std::string& line) { Log(line); },
                                                options.summaryIntervalMs);
        stopping = false;
        listenFd = fd;
        const unsigned threads = options.eventThreads ? options.eventThreads : 1;
        for (unsigned i = 0; i < threads; ++i) {
            auto loop = std::make_unique<TLoop>();
            if (!loop->poll.Ok() || !loop->poll.AddListener(fd, &listenFd)) {
                if (error)
                    *error = "cannot listen on " + options.address + ":" + std::to_string(options.port) +
                             ": " + std::strerror(LastSocketError());
                loops.clear();
                CloseSocket(fd);
                listenFd = NO_SOCKET;
                port = 0;
                summary.reset();
                return false;
            }
            loops.push_back(std::move(loop));
        }
        for (auto& loop : loops) loop->thread = std::thread([this, l = loop.get()] { Run(*l); });
        Log(ListeningLine(options, port));
        return true;
    }

    void Stop() {
        std::lock_guard life(lifecycle);
        if (listenFd == NO_SOCKET) return;
        stopping = true;
        for (auto& loop : loops) loop->poll.Wake();
        for (auto& loop : loops) loop->thread.join();
        loops.clear();
        CloseSocket(listenFd);
        listenFd = NO_SOCKET;
        port = 0;
        summary->Flush(true);
        summary.reset();
        std::lock_guard lock(mutex);
        limits.Clear();
    }
};

TEventHttpServer::TEventHttpServer(THttpServerOptions options, THandler handler, TAcceptPolicy accept,
                                   TLogSink log)
    : FImpl(std::make_unique<TImpl>()) {
    FImpl->options = std::move(options);
    FImpl->handler = std::move(handler);
    FImpl->accept = std::move(accept);
    FImpl->log = std::move(log);
}

TEventHttpServer::~TEventHttpServer() {
    Stop();
}

bool TEventHttpServer::Start(std::string* error) {
    return FImpl->Start(error);
}

void TEventHttpServer::Stop() {
    FImpl->Stop();
}

bool TEventHttpServer::Running() const {
    std::lock_guard life(FImpl->lifecycle);
    return FImpl->listenFd != NO_SOCKET;
}

int TEventHttpServer::Port() const {
    std::lock_guard life(FImpl->lifecycle);
    return FImpl->port;
}

std::size_t TEventHttpServer::Connections() const {
    std::lock_guard lock(FImpl->mutex);
    return FImpl->limits.Connections();
}

std::size_t TEventHttpServer::RefusalAnswers() const {
    std::lock_guard lock(FImpl->mutex);
    return FImpl->limits.RefusalAnswers();
}

} // namespace kastrel
