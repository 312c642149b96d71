#pragma once
// The stream calls of a connection that waits on its own terms: gathered sends (sendmsg;
// WSASend), waiting for bytes (poll; WSAPoll), a read that never waits, a connect with a
// time-out, and the socket's send and receive time-outs. Failures return -1 (or false) with
// the error in LastSocketError, as the rest of the socket facility does.
// The system's socket headers stay out of it: the callers that give an address include
// common/platform/uNet.h.
#include <cstddef>

#include "common/platform/uSocketType.h"

struct sockaddr;

namespace kastrel {

// One piece of a gathered send, laid out as the system's own (iovec; WSABUF), so that a list
// of them goes to the system call as it is.
#ifdef _WIN32
struct TSendSlice {
    unsigned long len;
    char* base;
};
#else
struct TSendSlice {
    char* base;
    std::size_t len;
};
#endif

inline TSendSlice SliceOf(const char* data, std::size_t len) {
    TSendSlice s{};
    s.base = const_cast<char*>(data); // the send only reads it
    s.len = static_cast<decltype(s.len)>(len);
    return s;
}

// The most slices one gathered send takes.
std::size_t MaxSendSlices();
// Sends up to MaxSendSlices() slices in one call, raising no SIGPIPE, retried on EINTR: the
// count of bytes sent (possibly fewer than all), or -1.
long long SocketSendSlices(TSocket s, const TSendSlice* slices, std::size_t count);
// Waits up to timeoutMs (0: no wait) for bytes to read, or the end of the stream or an error
// that a read would report: 1, 0 when the time ran out, -1 (EINTR included).
int WaitSocketReadable(TSocket s, int timeoutMs);
// Reads what the socket holds without waiting: the count, 0 when the peer closed, or -1
// (EWOULDBLOCK or EAGAIN when nothing is there).
long long SocketRecvNow(TSocket s, void* buf, std::size_t len);
// Connects within timeoutMs; the socket is blocking again afterwards.
bool ConnectWithin(TSocket s, const sockaddr* addr, int addrLen, int timeoutMs);
// The longest wait of one blocking send or receive (SO_SNDTIMEO, SO_RCVTIMEO).
bool SetSendTimeout(TSocket s, int ms);
bool SetRecvTimeout(TSocket s, int ms);
// Sends small packets at once (TCP_NODELAY).
int SetNoDelay(TSocket s);

} // namespace kastrel
