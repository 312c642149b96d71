/*
 * Wraps the Linux socket calls. Results are the system's own, and errors stay in errno, so
 * LastSocketError must be read before another call changes it.
 */
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/platform/uNet.h"

namespace kastrel {

void StartSockets() {}

TSocket OpenSocket(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int CloseSocket(TSocket s) {
    return ::close(s);
}

int LastSocketError() {
    return errno;
}

long long SocketSend(TSocket s, const void* buf, std::size_t len) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that
        // would end the process.
        const ssize_t n = ::send(s, buf, len, MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR) return n;
    }
}

long long SocketRecv(TSocket s, void* buf, std::size_t len) {
    for (;;) {
        const ssize_t n = ::recv(s, buf, len, 0);
        if (n >= 0 || errno != EINTR) return n;
    }
}

int SetNonBlocking(TSocket s) {
    const int flags = ::fcntl(s, F_GETFL, 0);
    return flags < 0 ? -1 : ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
}

int SetListenAddressRule(TSocket s) {
    int one = 1;
    return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int ShutdownSocket(TSocket s) {
    return ::shutdown(s, SHUT_RDWR);
}

bool PeerHasClosed(TSocket s) {
    char b;
    // Peeking leaves the data in place. Waiting data gives 1 and an idle connection -1, so both
    // answer false.
    return ::recv(s, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

} // namespace kastrel
