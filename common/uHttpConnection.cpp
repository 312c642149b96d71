#include "common/uHttpConnection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "common/platform/uEventPoll.h"
#include "common/platform/uFileIo.h"
#include "common/platform/uNet.h"
#include "common/uAnswerText.h"
#include "common/uFileAnswer.h"
#include "common/uLog.h"
#include "common/uLogText.h"
#include "common/uUrlText.h"

namespace kastrel {

namespace {

constexpr auto kDrainTime = std::chrono::seconds(2); // a refused request's rest is read this long

std::int64_t Ticks(TLoopClock::time_point t) {
    return t.time_since_epoch().count();
}

bool WouldWait(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}

} // namespace

THttpConnection::THttpConnection(const THttpConnectionContext& context, TSocket fd, std::string ip,
                                 bool overLimitToo, TLoopClock::time_point now)
    : overLimit(overLimitToo), FContext(context), FFd(fd), FIp(std::move(ip)), FProgress(now) {
    since = Ticks(now);
    FRequest.peerIP = FIp;
}

THttpConnection::~THttpConnection() {
    if (FFd != NO_SOCKET) CloseSocket(FFd);
    if (FFile >= 0) CloseFd(FFile);
}

bool THttpConnection::Turn(bool readable, std::string& scratch, char* buf, TLoopClock::time_point now) {
    if (readable) FReadReady = true;
    for (;;) {
        if (!Flush(now)) return false;
        if (!FPieces.empty()) return true; // the socket is full: wait for it to drain
        if (FPhase == TPhase::Closing) {
            // Our side ends; what the peer still sends is read and dropped for a while, so that
            // it gets the answer rather than a reset.
            ShutdownSending(FFd);
            FPhase = TPhase::Draining;
            FDrainUntil = now + kDrainTime;
        }
        if (!FIn.empty() && FPhase != TPhase::Draining) {
            bool more = Take(scratch, now);
            // The answer goes out from the thread's buffer; only what the socket does not take
            // now is kept with the connection.
            if (!scratch.empty() && !SendNow(scratch, now)) return false;
            if (more || !FPieces.empty() || FPhase == TPhase::Closing) continue;
        }
        if (!FReadReady) return true;
        long long n = SocketRecv(FFd, buf, kReadSize);
        if (n < 0 && WouldWait(LastSocketError())) {
            FReadReady = false;
            return true;
        }
        if (n <= 0) return false; // closed by the peer, or failed
        if (static_cast<std::size_t>(n) < kReadSize) FReadReady = false;
        FProgress = now;
        if (FPhase == TPhase::Draining) continue;
        FIn.append(buf, static_cast<std::size_t>(n));
    }
}

// Takes what the bytes read hold: a head, a piece of a body, a whole request answered into out.
// True when it may take more at once.
bool THttpConnection::Take(std::string& out, TLoopClock::time_point now) {
    const THttpServerOptions& options = FContext.options;
    if (FPhase == TPhase::Body) {
        std::size_t n = 0;
        if (FHead.chunked) {
            n = FChunks.Feed(FIn);
            if (FChunks.Bad()) return Refuse(out, 400);
        } else {
            n = static_cast<std::size_t>(std::min<std::uint64_t>(FBodyLeft, FIn.size()));
            FBodyLeft -= n;
        }
        FIn.erase(0, n);
        FBodyBytes += static_cast<long long>(n);
        if (FHead.chunked ? !FChunks.Done() : FBodyLeft > 0) return false;
        FPhase = TPhase::Head;
        Answer(out, now);
        return true;
    }
    // A head trickling in is parsed again only once it may be whole (or it outgrew its bound):
    // parsing it again at every line would cost the square of its length, which a peer sending
    // one short header line a packet turns into whole cores.
    const std::size_t scanned = FScanned;
    FScanned = FIn.size();
    if (scanned > 0 && FIn.size() <= options.connectionMemory && !HeadMayBeWhole(FIn, scanned)) return false;
    std::size_t used = 0;
    THeadStatus st = ParseRequestHead(FIn, options.connectionMemory, FHead, used);
    if (st == THeadStatus::Incomplete) {
        if (FIn.find_first_not_of("\r\n") != std::string::npos) requestSeen = true;
        return false;
    }
    requestSeen = true;
    busy = true;
    if (st == THeadStatus::Bad) return Refuse(out, 400);
    if (st == THeadStatus::UriTooLong) return Refuse(out, 414);
    if (st == THeadStatus::HeadTooLarge) return Refuse(out, 431);
    FIn.erase(0, used);
    FScanned = 0;
    FKeepAlive = FHead.keepAlive;
    if (overLimit.load(std::memory_order_relaxed)) {
        // Its head came in time: it is told to come back, and the connection goes.
        return Refuse(out, 503, "Retry-After: " + std::to_string(options.retryAfterSeconds) + "\r\n");
    }
    if (FHead.chunked || FHead.contentLength > 0) {
        FPhase = TPhase::Body;
        FBodyLeft = FHead.contentLength;
        FChunks = TChunkedSkipper{};
        FBodyBytes = 0;
        FBodySince = now;
        if (FHead.expectContinue) out += "HTTP/1.1 100 Continue\r\n\r\n";
        return true;
    }
    Answer(out, now);
    return true;
}

bool THttpConnection::Refuse(std::string& out, int status, const std::string& extra) {
    AppendPlainAnswer(out, status, extra, true);
    FPhase = TPhase::Closing;
    FIn.clear();
    return false;
}

void THttpConnection::Answer(std::string& out, TLoopClock::time_point now) {
    const std::size_t begin = out.size();
    THttpRequest& q = FRequest;
    const std::string& target = FHead.target;
    std::size_t mark = target.find('?');
    q.method.swap(FHead.method);
    q.path = mark == std::string::npos ? DecodeUrlText(target, false)
                                       : DecodeUrlText(target.substr(0, mark), false);
    q.rawQuery.assign(mark == std::string::npos ? std::string() : target.substr(mark + 1));
    q.params = q.rawQuery.empty() ? THttpPairs{} : ParseQueryText(q.rawQuery);
    q.headers.swap(FHead.headers);
    THttpResponse r;
    try {
        FContext.handler(q, r);
    } catch (const std::exception& e) {
        const std::string line = FContext.options.name + ": request " + LogText(q.path) + " from " +
                                 q.peerIP + " failed: " + LogText(e.what());
        if (FContext.log)
            FContext.log(line);
        else
            WriteLog(line);
        r = THttpResponse();
        r.status = 500;
    }
    bool close = !FKeepAlive || FContext.stopping;
    for (const auto& [k, v] : r.headers)
        if (::strcasecmp(k.c_str(), "Connection") == 0 && ::strcasecmp(v.c_str(), "close") == 0) close = true;
    const std::uint64_t length = r.HasFile() ? r.FileLength() : r.body.size();
    AppendAnswerHead(out, r, length,
                     close              ? TConnectionLine::Close
                     : FHead.minor == 0 ? TConnectionLine::KeepAlive
                                        : TConnectionLine::None);
    if (close) FPhase = TPhase::Closing;
    const bool bodiless = q.method == "HEAD" || r.status == 304 || r.status == 204 || r.status < 200;
    if (bodiless) {
    } else if (!r.HasFile()) {
        out += r.body;
    } else if (length <= kSmallBody) {
        // Read here so that it goes out in one write with the head: sent apart, the head alone
        // costs a packet and a wake-up of the reader.
        std::size_t at = out.size();
        out.resize(at + length);
        if (r.FileParts().empty()) {
            if (ReadFilePiece(r.FileFd(), out.data() + at, length, r.FileOffset()) < length)
                return Broken(out, begin, now);
        } else {
            for (const auto& p : r.FileParts()) {
                std::memcpy(out.data() + at, p.text.data(), p.text.size());
                at += p.text.size();
                if (ReadFilePiece(r.FileFd(), out.data() + at, p.length, p.offset) < p.length)
                    return Broken(out, begin, now);
                at += p.length;
            }
        }
    } else {
        // The head goes first (out is sent before these), then the file's pieces.
        FFile = r.ReleaseFile();
        if (r.FileParts().empty()) {
            FPieces.push_back({std::string(), r.FileOffset(), r.FileLength()});
        } else {
            for (const auto& p : r.FileParts()) FPieces.push_back({p.text, p.offset, p.length});
        }
    }
    EndRequest(now);
}

// The file shrank or failed under us: what was promised cannot be sent, the connection ends.
void THttpConnection::Broken(std::string& out, std::size_t begin, TLoopClock::time_point now) {
    out.resize(begin);
    FPhase = TPhase::Closing;
    FCloseAfter = true;
    EndRequest(now);
}

void THttpConnection::EndRequest(TLoopClock::time_point now) {
    busy = false;
    requestSeen = false;
    served.fetch_add(1, std::memory_order_relaxed);
    since = Ticks(now);
}

// Sends out (the head of what is queued) at once, keeping what the socket does not take.
bool THttpConnection::SendNow(std::string& out, TLoopClock::time_point now) {
    // A head whose body follows from the file waits to go out with the body's first bytes.
    long long n = FPieces.size() > FNext ? SocketSendFirst(FFd, out.data(), out.size())
                                         : SocketSend(FFd, out.data(), out.size());
    if (n < 0 && !WouldWait(LastSocketError())) {
        out.clear();
        return false;
    }
    if (n > 0) FProgress = now;
    const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (sent < out.size()) {
        TPiece p;
        p.text.assign(out, sent, std::string::npos);
        FPieces.insert(FPieces.begin() + static_cast<long>(FNext), std::move(p));
    }
    out.clear();
    return true;
}

// Sends what is queued until done or the socket is full.
bool THttpConnection::Flush(TLoopClock::time_point now) {
    while (FNext < FPieces.size()) {
        TPiece& p = FPieces[FNext];
        if (FTextSent < p.text.size()) {
            long long n = SocketSend(FFd, p.text.data() + FTextSent, p.text.size() - FTextSent);
            if (n < 0) return SendFailed();
            FTextSent += static_cast<std::size_t>(n);
            FProgress = now;
            continue;
        }
        if (p.length > 0) {
            long long n = SocketSendFile(
                FFd, FFile, p.offset, static_cast<std::size_t>(std::min<std::uint64_t>(p.length, 1u << 30)));
            if (n < 0) return SendFailed();
            if (n == 0) return false; // the file shrank under us
            p.offset += static_cast<std::uint64_t>(n);
            p.length -= static_cast<std::uint64_t>(n);
            FProgress = now;
            continue;
        }
        ++FNext;
        FTextSent = 0;
    }
    if (!FPieces.empty()) {
        FPieces.clear();
        FNext = 0;
        if (FFile >= 0) {
            CloseFd(FFile);
            FFile = -1;
        }
    }
    return !FCloseAfter;
}

bool THttpConnection::SendFailed() {
    if (!WouldWait(LastSocketError())) return false;
    if (FNext > 0) { // what went out is let go
        FPieces.erase(FPieces.begin(), FPieces.begin() + static_cast<long>(FNext));
        FNext = 0;
    }
    return true;
}

THttpConnection::TDue THttpConnection::Due(TLoopClock::time_point now) const {
    const THttpServerOptions& options = FContext.options;
    if (closing) return TDue::Close;
    if (FPhase == TPhase::Draining) return now >= FDrainUntil ? TDue::Close : TDue::Keep;
    if (options.connectionTimeoutS && now - FProgress >= std::chrono::seconds(options.connectionTimeoutS))
        return TDue::Close;
    const auto headBound = std::chrono::seconds(options.requestHeadSeconds);
    TLoopClock::time_point due = TLoopClock::time_point::max();
    if (FPhase == TPhase::Body) {
        const long long rate = std::max<long long>(1, options.minBodyBytesPerSecond);
        due = FBodySince + headBound + std::chrono::seconds(FBodyBytes / rate);
    } else if (FPhase == TPhase::Head && FPieces.empty()) {
        due = TLoopClock::time_point(TLoopClock::duration(since.load())) + headBound;
    }
    return due <= now ? TDue::LateHead : TDue::Keep;
}

} // namespace kastrel
