#include "common/uEventHttpServer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/platform/uEventPoll.h"
#include "common/platform/uNet.h"
#include "common/platform/uSocketIo.h"
#include "common/uConnLimits.h"
#include "common/uHttpConnection.h"
#include "common/uHttpListener.h"
#include "common/uLog.h"
#include "common/uLogSummary.h"

namespace kastrel {

namespace {

using TClock = TLoopClock;

constexpr int kTickMs = 250;        // how often deadlines are looked at
constexpr int kAcceptPauseMs = 100; // a failed accept's pause

} // namespace

struct TEventHttpServer::TImpl {
    struct TLoop;

    // A connection and where it belongs: owned by its event thread, freed after the events at
    // hand once closed.
    struct TConn {
        TConn(const THttpConnectionContext& context, TSocket fd, const std::string& ip, bool overLimit,
              TLoop* owner)
            : http(context, fd, ip, overLimit, owner->now), loop(owner) {}
        THttpConnection http;
        TLoop* loop;
        bool dead = false;
    };

    struct TLoop {
        TEventPoll poll;
        std::vector<TConn*> conns;
        std::vector<TConn*> dead; // closed during the events at hand
        // Read once per wake-up: what the events at hand count their progress and deadlines from.
        TClock::time_point now = TClock::now();
        bool listening = true; // false while accepting failed for want of descriptors
        TClock::time_point listenAgain;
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
    const THttpConnectionContext context{options, handler, log, stopping};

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
            if (fd != NO_SOCKET) {
                Admit(loop, fd, peer);
                continue;
            }
            const int e = LastSocketError();
            if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EINTR) return;
            // Out of descriptors or memory: the connection stays waiting, and the listener
            // would report it again at once. This thread stops listening for a while instead
            // of spinning; its connections go on being served.
            summary->Report("accept", options.name + ": cannot accept connections on port " +
                                          std::to_string(port) + ": " + std::strerror(e) +
                                          "; trying again in " + std::to_string(kAcceptPauseMs) + " ms");
            loop.poll.Remove(listenFd);
            loop.listening = false;
            loop.listenAgain = loop.now + std::chrono::milliseconds(kAcceptPauseMs);
            return;
        }
    }

    void Admit(TLoop& loop, TSocket fd, const std::string& ip) {
        std::string refusal;
        if (stopping || (accept && !accept(ip, refusal))) {
            if (!refusal.empty()) summary->Report("refused " + ip, refusal);
            CloseSocket(fd);
            return;
        }
        TAdmission decided;
        TConn* c = nullptr;
        {
            std::lock_guard lock(mutex);
            decided = limits.Admit(ip, [this](const std::string* only) { return MakeRoom(only); });
            if (decided.admitted) {
                c = new TConn(context, fd, ip, decided.overLimit, &loop);
                c->http.counted = !decided.overLimit;
                conns.insert(c);
            }
        }
        if (!decided.line.empty()) summary->Report(decided.key, decided.line);
        if (!c) {
            CloseSocket(fd);
            return;
        }
        SetNoDelay(fd);
        loop.conns.push_back(c);
        if (!loop.poll.AddConnection(fd, c)) Close(c);
    }

    // With mutex held. Shuts down a connection that is only in the way: one whose peer has
    // closed already (its close has not been seen yet), else the idle keep-alive one that
    // finished its last request longest ago. ip: among that address's connections only.
    bool MakeRoom(const std::string* ip) {
        THttpConnection* idlest = nullptr;
        for (TConn* conn : conns) {
            THttpConnection* c = &conn->http;
            if (!c->counted || c->closing || c->busy || (ip && c->Ip() != *ip)) continue;
            if (ip && PeerHasClosed(c->Socket())) {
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
    void Drop(THttpConnection* c) {
        Uncount(c);
        c->closing = true;
        ShutdownSocket(c->Socket());
    }

    void Uncount(THttpConnection* c) {
        if (c->counted) {
            c->counted = false;
            limits.Uncount(c->Ip());
        }
        if (c->overLimit) {
            c->overLimit = false;
            limits.EndRefusalAnswer();
        }
    }

    // On the owner's thread: the connection goes; its place is given back first, its socket
    // closed once the events at hand are through.
    void Close(TConn* c) {
        {
            std::lock_guard lock(mutex);
            Uncount(&c->http);
            conns.erase(c);
        }
        c->dead = true;
        auto& list = c->loop->conns;
        list.erase(std::find(list.begin(), list.end(), c));
        c->loop->dead.push_back(c);
    }

    void Bury(TLoop& loop) {
        for (TConn* c : loop.dead) delete c;
        loop.dead.clear();
    }

    // ---- deadlines ----

    void Sweep(TLoop& loop, TClock::time_point now) {
        std::vector<TConn*> due = loop.conns;
        for (TConn* c : due) {
            THttpConnection::TDue d = c->http.Due(now);
            if (d == THttpConnection::TDue::LateHead) {
                // Logged before the close, so that the line is there when the peer sees the end.
                const std::string& ip = c->http.Ip();
                summary->Report("head " + ip, options.name + ": connection from " + ip +
                                                  " closed: its request did not arrive whole within " +
                                                  std::to_string(options.requestHeadSeconds) + " s");
            }
            if (d != THttpConnection::TDue::Keep) Close(c);
        }
    }

    void Run(TLoop& loop) {
        std::string scratch;
        scratch.reserve(THttpConnection::kSmallBody + 4096);
        std::vector<char> buf(THttpConnection::kReadSize);
        TPollEvent events[64];
        auto nextSweep = TClock::now() + std::chrono::milliseconds(kTickMs);
        auto nextFlush = TClock::now() + std::chrono::milliseconds(options.summaryIntervalMs);
        while (!stopping) {
            int n = loop.poll.Wait(events, 64, loop.listening ? kTickMs : kAcceptPauseMs);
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
                if (!c->http.Turn(events[i].readable, scratch, buf.data(), loop.now)) Close(c);
            }
            Bury(loop);
            const auto now = loop.now;
            if (!loop.listening && now >= loop.listenAgain)
                loop.listening = loop.poll.AddListener(listenFd, &listenFd);
            if (now >= nextSweep) {
                Sweep(loop, now);
                Bury(loop);
                nextSweep = now + std::chrono::milliseconds(kTickMs);
            }
            if (now >= nextFlush) {
                summary->Flush();
                nextFlush = now + std::chrono::milliseconds(options.summaryIntervalMs);
            }
        }
        while (!loop.conns.empty()) Close(loop.conns.back());
        Bury(loop);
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
