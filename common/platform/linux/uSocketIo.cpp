/*
 * Adds gathered sends, bounded waits and a connect with a time limit to the basic socket calls.
 * ConnectWithin makes the socket non-blocking for the attempt and puts the earlier flags back
 * whatever the outcome.
 */
#include "common/platform/uSocketIo.h"

#include "common/platform/uNet.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>

#include "common/uPlatform.h"

namespace kastrel {

// SocketSendSlices hands the slice array to the kernel as iovecs without copying, which needs the
// same layout.
static_assert(sizeof(TSendSlice) == sizeof(iovec) &&
              offsetof(TSendSlice, base) == offsetof(iovec, iov_base) &&
              offsetof(TSendSlice, len) == offsetof(iovec, iov_len));

std::size_t MaxSendSlices() {
    return IOV_MAX;
}

long long SocketSendSlices(TSocket s, const TSendSlice* slices, std::size_t count) {
    msghdr msg{};
    msg.msg_iov = reinterpret_cast<iovec*>(const_cast<TSendSlice*>(slices));
    // sendmsg refuses more than IOV_MAX slices. The rest stays unsent, so a caller goes on from
    // the returned byte count.
    msg.msg_iovlen = count < IOV_MAX ? count : IOV_MAX;
    for (;;) {
        const ssize_t r = ::sendmsg(s, &msg, MSG_NOSIGNAL);
        if (r >= 0 || errno != EINTR) return r;
    }
}

int WaitSocketReadable(TSocket s, int timeoutMs) {
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs);
}

long long SocketRecvNow(TSocket s, void* buf, std::size_t len) {
    return ::recv(s, buf, len, MSG_DONTWAIT);
}

bool ConnectWithin(TSocket s, const sockaddr* addr, int addrLen, int timeoutMs) {
    const int flags = ::fcntl(s, F_GETFL, 0);
    ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
    const int r = ::connect(s, addr, static_cast<socklen_t>(addrLen));
    bool ok = r == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        const auto begin = TickMs();
        for (;;) {
            // Measured from the start, so interruptions do not lengthen the wait: of 5000 ms with
            // 1200 gone, 3800 are left.
            const long left = timeoutMs - static_cast<long>(TickMs() - begin);
            if (left <= 0) break;
            const int pr = ::poll(&p, 1, static_cast<int>(left));
            if (pr < 0 && errno == EINTR) continue;
            if (pr == 1) {
                // Writable only means that the attempt has ended; SO_ERROR tells whether it
                // succeeded.
                int err = 0;
                socklen_t len = sizeof err;
                ok = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
            break;
        }
    }
    ::fcntl(s, F_SETFL, flags);
    return ok;
}

namespace {

bool SetTimeout(TSocket s, int option, int ms) {
    // 2500 ms becomes 2 s and 500000 µs. Zero means no time limit to the system.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return ::setsockopt(s, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

} // namespace

bool SetSendTimeout(TSocket s, int ms) {
    return SetTimeout(s, SO_SNDTIMEO, ms);
}

bool SetRecvTimeout(TSocket s, int ms) {
    return SetTimeout(s, SO_RCVTIMEO, ms);
}

int SetNoDelay(TSocket s) {
    int one = 1;
    return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace kastrel
