#include "transfer/send/uSendWire.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "common/uLog.h"
#include "transfer/uProtocol.h"

namespace kastrel::client {

TSendWire::TSendWire(int fd, TPacketFn onPacket, TTraceFn trace, std::function<void()> flush,
                     std::atomic<std::int64_t>* sentBytes)
    : FFd(fd), FOnPacket(std::move(onPacket)), FTrace(std::move(trace)), FFlushTrace(std::move(flush)),
      FIn(4096), FSentBytes(sentBytes) {}

bool TSendWire::SendBlocks(const std::string& head, const char* data, std::size_t blocks,
                           std::size_t blockSize) {
    FIov.clear();
    if (!FOut.empty()) FIov.push_back({FOut.data(), FOut.size()});
    for (std::size_t i = 0; i < blocks; ++i) {
        FIov.push_back({const_cast<char*>(head.data()), head.size()});
        FIov.push_back({const_cast<char*>(data + i * blockSize), blockSize});
    }
    bool ok = SendIov(FIov.data(), FIov.size());
    FOut.clear();
    return ok;
}

bool TSendWire::Flush() {
    if (FOut.empty()) return !FFailed;
    iovec one{FOut.data(), FOut.size()};
    bool ok = SendIov(&one, 1);
    FOut.clear();
    return ok;
}

bool TSendWire::SendIov(iovec* cur, std::size_t count) {
    FFlushTrace();
    if (FFd < 0 || FFailed) return false;
    while (count > 0 && cur->iov_len == 0) {
        ++cur;
        --count;
    }
    while (count > 0) {
        // What the server sent meanwhile (confirmations, keep-alives) is taken first; a
        // failure there is left to the send or to the next wait.
        Drain();
        msghdr msg{};
        msg.msg_iov = cur;
        msg.msg_iovlen = std::min<std::size_t>(count, IOV_MAX);
        ssize_t r = ::sendmsg(FFd, &msg, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            int code = r < 0 ? errno : 0;
            FTrace("send Error!------------>>Error" + std::to_string(code));
            WriteLog("send Error!------------->>Error" + std::to_string(code));
            FFailed = true;
            return false;
        }
        if (FSentBytes) *FSentBytes += r;
        auto left = static_cast<std::size_t>(r);
        while (count > 0 && left >= cur->iov_len) {
            left -= cur->iov_len;
            ++cur;
            --count;
        }
        if (count > 0) {
            cur->iov_base = static_cast<char*>(cur->iov_base) + left;
            cur->iov_len -= left;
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
    int n = ReadAvailable(timeoutMs < 0 ? 0 : timeoutMs);
    if (n < 0) return TWait::Failed;
    return n > 0 ? TWait::Packets : TWait::Timeout;
}

int TSendWire::ReadAvailable(int timeoutMs) {
    int handled = Dispatch();
    if (handled < 0) return -1;
    pollfd p{FFd, POLLIN, 0};
    int ready = ::poll(&p, 1, handled > 0 ? 0 : timeoutMs);
    if (ready < 0) return errno == EINTR ? handled : -1;
    if (ready == 0) return handled;
    // Everything the socket holds, up to the buffer's room; the buffer grows for a packet
    // that is larger than what it holds.
    if (FIn.size() - FInUsed < 512) FIn.resize(FIn.size() * 2);
    ssize_t r = ::recv(FFd, FIn.data() + FInUsed, FIn.size() - FInUsed, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return handled;
    if (r <= 0) {
        FTrace("------------>>RetVal:" + std::to_string(r));
        FFailed = true;
        return -1;
    }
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
            if (FIn.size() < total) FIn.resize(total);
            break;
        }
        FBody.assign(reinterpret_cast<const char*>(FIn.data() + pos + wire::HEADER_SIZE),
                     total - wire::HEADER_SIZE);
        pos += total;
        ++handled;
        FOnPacket(h.command, FBody);
    }
    if (pos > 0) {
        std::memmove(FIn.data(), FIn.data() + pos, FInUsed - pos);
        FInUsed -= pos;
    }
    return handled;
}

} // namespace kastrel::client
