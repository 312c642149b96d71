#include "common/platform/uSocketIo.h"

#include "common/platform/uNet.h"

#include <climits>
#include <cstddef>

namespace kastrel {

static_assert(sizeof(TSendSlice) == sizeof(WSABUF) && offsetof(TSendSlice, base) == offsetof(WSABUF, buf) &&
              offsetof(TSendSlice, len) == offsetof(WSABUF, len));

namespace {

// As many buffers as Linux's IOV_MAX, so that a send call carries the same packets.
constexpr std::size_t MAX_SLICES = 1024;

bool SetBlocking(TSocket s, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ::ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

bool SetTimeout(TSocket s, int option, int ms) {
    // Winsock takes the time-out as a DWORD of milliseconds, not a timeval.
    const DWORD value = ms < 0 ? 0 : static_cast<DWORD>(ms);
    return ::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

} // namespace

std::size_t MaxSendSlices() {
    return MAX_SLICES;
}

long long SocketSendSlices(TSocket s, const TSendSlice* slices, std::size_t count) {
    DWORD sent = 0;
    const auto n = static_cast<DWORD>(count < MAX_SLICES ? count : MAX_SLICES);
    // A blocking socket's WSASend without an overlapped structure returns once all is sent or
    // the send time-out ran out.
    if (::WSASend(s, reinterpret_cast<WSABUF*>(const_cast<TSendSlice*>(slices)), n, &sent, 0, nullptr,
                  nullptr) != 0)
        return -1;
    return static_cast<long long>(sent);
}

int WaitSocketReadable(TSocket s, int timeoutMs) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    return ::WSAPoll(&p, 1, timeoutMs);
}

long long SocketRecvNow(TSocket s, void* buf, std::size_t len) {
    // Winsock has no per-call MSG_DONTWAIT: a read is asked for only what the socket holds,
    // or, when it holds nothing but is readable, for the end or the error it will report.
    u_long held = 0;
    if (::ioctlsocket(s, FIONREAD, &held) != 0) return -1;
    if (held == 0) {
        const int ready = WaitSocketReadable(s, 0);
        if (ready < 0) return -1;
        if (ready == 0) {
            ::WSASetLastError(WSAEWOULDBLOCK);
            return -1;
        }
        held = static_cast<u_long>(len > INT_MAX ? INT_MAX : len);
    }
    std::size_t want = len < held ? len : held;
    if (want > INT_MAX) want = INT_MAX;
    return ::recv(s, static_cast<char*>(buf), static_cast<int>(want), 0);
}

bool ConnectWithin(TSocket s, const sockaddr* addr, int addrLen, int timeoutMs) {
    if (!SetBlocking(s, false)) return false;
    bool ok = ::connect(s, addr, addrLen) == 0;
    if (!ok && ::WSAGetLastError() == WSAEWOULDBLOCK) {
        // select rather than WSAPoll: older WSAPoll never reports a refused connect.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        const int ms = timeoutMs < 0 ? 0 : timeoutMs;
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        if (::select(0, nullptr, &writable, &failed, &tv) == 1 && FD_ISSET(s, &writable)) {
            int err = 0;
            int len = sizeof err;
            ok = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0;
        }
    }
    const int code = ::WSAGetLastError();
    SetBlocking(s, true);
    ::WSASetLastError(code);
    return ok;
}

bool SetSendTimeout(TSocket s, int ms) {
    return SetTimeout(s, SO_SNDTIMEO, ms);
}

bool SetRecvTimeout(TSocket s, int ms) {
    return SetTimeout(s, SO_RCVTIMEO, ms);
}

int SetNoDelay(TSocket s) {
    BOOL one = TRUE;
    return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

} // namespace kastrel
