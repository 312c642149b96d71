/*
 * Gathers outgoing packets into few send calls and reads the server's packets from the same socket
 * in between. SendBlocks and Flush both end in SendSlices, which calls Drain before each socket
 * send; Drain and Wait share ReadAvailable, which fills FIn and has Dispatch cut it into packets
 * for the handler. The handler therefore runs inside sends as well as waits. Once FFailed is set
 * it stays set, and later sends and waits fail at once.
 */
#include "transfer/send/uSendWire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/platform/uNet.h"
#include "common/uLog.h"
#include "transfer/uProtocol.h"

namespace kastrel::client {

namespace {
// A send or receive that failed because the other end closed or reset the connection.
bool EndedByPeer(long long r, int code) {
    // An orderly close is a result of 0 and carries no error code, while a reset shows only in the
    // code.
    return r == 0 || code == ECONNRESET || code == EPIPE || code == ECONNABORTED;
}
} // namespace

TSendWire::TSendWire(TSocket socket, TPacketFn onPacket, TTraceFn trace, std::function<void()> flush,
                     std::atomic<std::int64_t>* sentBytes)
    : FSocket(socket), FOnPacket(std::move(onPacket)), FTrace(std::move(trace)),
      FFlushTrace(std::move(flush)), FIn(4096), FSentBytes(sentBytes) {}

bool TSendWire::SendBlocks(const std::string& head, const char* data, std::size_t blocks,
                           std::size_t blockSize) {
    // The slices only point into FOut, head and data, so none of these may change before
    // SendSlices returns, not even from the packet handler that runs during it. FOut goes first to
    // keep the packets in order.
    FSlices.clear();
    if (!FOut.empty()) FSlices.push_back(SliceOf(FOut.data(), FOut.size()));
    for (std::size_t i = 0; i < blocks; ++i) {
        FSlices.push_back(SliceOf(head.data(), head.size()));
        FSlices.push_back(SliceOf(data + i * blockSize, blockSize));
    }
    bool ok = SendSlices(FSlices.data(), FSlices.size());
    FOut.clear();
    return ok;
}

bool TSendWire::Flush() {
    if (FOut.empty()) return !FFailed;
    TSendSlice one = SliceOf(FOut.data(), FOut.size());
    bool ok = SendSlices(&one, 1);
    FOut.clear();
    return ok;
}

bool TSendWire::SendSlices(TSendSlice* cur, std::size_t count) {
    FFlushTrace();
    if (FSocket == NO_SOCKET || FFailed) return false;
    // Leading empty slices are skipped because a send of nothing could return 0, which is taken
    // below as a failure.
    while (count > 0 && cur->len == 0) {
        ++cur;
        --count;
    }
    while (count > 0) {
        // What the server sent meanwhile (confirmations, keep-alives) is taken first; a
        // failure there is left to the send or to the next wait.
        Drain();
        const long long r = SocketSendSlices(FSocket, cur, std::min(count, MaxSendSlices()));
        if (r <= 0) {
            int code = r < 0 ? LastSocketError() : 0;
            FTrace("send Error!------------>>Error" + std::to_string(code));
            WriteLog("send Error!------------->>Error" + std::to_string(code));
            FFailed = true;
            FPeerEnded = EndedByPeer(r, code);
            return false;
        }
        FHanded += r;
        if (FSentBytes) *FSentBytes += r;
        // A partial send can end inside a slice. With slices of 5 and 100 bytes and r = 30, the
        // first is used up, left becomes 25, and the second goes on at base + 25 with 75 bytes.
        auto left = static_cast<std::size_t>(r);
        while (count > 0 && left >= cur->len) {
            left -= cur->len;
            ++cur;
            --count;
        }
        if (count > 0) {
            cur->base += left;
            cur->len -= static_cast<decltype(cur->len)>(left);
        }
    }
    return true;
}

bool TSendWire::Drain() {
    if (FFailed) return false;
    return ReadAvailable(0) >= 0;
}

TSendWire::TWait TSendWire::Wait(int timeoutMs) {
    if (FFailed) return TWait::Failed;
    FFlushTrace();
    // Timeout can come before timeoutMs is over: ReadAvailable waits once, and a part of a packet
    // counts as no packet.
    int n = ReadAvailable(timeoutMs < 0 ? 0 : timeoutMs);
    if (n < 0) return TWait::Failed;
    return n > 0 ? TWait::Packets : TWait::Timeout;
}

int TSendWire::ReadAvailable(int timeoutMs) {
    int handled = Dispatch();
    if (handled < 0) return -1;
    int ready = WaitSocketReadable(FSocket, handled > 0 ? 0 : timeoutMs);
    if (ready < 0) return LastSocketError() == EINTR ? handled : -1;
    if (ready == 0) return handled;
    // Everything the socket holds, up to the buffer's room; the buffer grows for a packet
    // that is larger than what it holds.
    if (FIn.size() - FInUsed < 512) FIn.resize(FIn.size() * 2);
    const long long r = SocketRecvNow(FSocket, FIn.data() + FInUsed, FIn.size() - FInUsed);
    const int code = r < 0 ? LastSocketError() : 0;
    if (r < 0 && (code == EAGAIN || code == EWOULDBLOCK || code == EINTR)) return handled;
    if (r <= 0) {
        FTrace("------------>>RetVal:" + std::to_string(r));
        FFailed = true;
        FPeerEnded = EndedByPeer(r, code);
        return -1;
    }
    FHeard = true;
    FInUsed += static_cast<std::size_t>(r);
    int more = Dispatch();
    if (more < 0) return -1;
    return handled + more;
}

int TSendWire::Dispatch() {
    int handled = 0;
    std::size_t pos = 0;
    while (FInUsed - pos >= wire::HEADER_SIZE) {
        wire::THeader h = wire::DecodeHeader(FIn.data() + pos);
        if (!wire::ValidTotal(h.total)) {
            FTrace("------------>>RetVal: bad packet length " + std::to_string(h.total));
            FFailed = true;
            return -1;
        }
        auto total = static_cast<std::size_t>(h.total);
        if (FInUsed - pos < total) {
            // An incomplete packet stays buffered; growing to its full length lets later reads
            // complete it.
            if (FIn.size() < total) FIn.resize(total);
            break;
        }
        FBody.assign(reinterpret_cast<const char*>(FIn.data() + pos + wire::HEADER_SIZE),
                     total - wire::HEADER_SIZE);
        pos += total;
        ++handled;
        FOnPacket(h.command, FBody);
    }
    // The unhandled rest moves to the front, where the next pass starts decoding.
    if (pos > 0) {
        std::memmove(FIn.data(), FIn.data() + pos, FInUsed - pos);
        FInUsed -= pos;
    }
    return handled;
}

} // namespace kastrel::client
