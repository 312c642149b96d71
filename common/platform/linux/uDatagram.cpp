/*
 * Waits for datagrams on several sockets at once and receives them. A pipe serves as the wake-up:
 * a byte written to one end makes the other readable, which ends a wait that includes it.
 */
#include "common/platform/uDatagram.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

namespace kastrel {

TWakeSocket::TWakeSocket() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    FRead = fds[0];
    FWrite = fds[1];
}

TWakeSocket::~TWakeSocket() {
    for (int fd : {FRead, FWrite})
        if (fd >= 0) ::close(fd);
}

void TWakeSocket::Wake() {
    char b = 0;
    [[maybe_unused]] ssize_t n = ::write(FWrite, &b, 1);
}

int WaitReadable(const TSocket* sockets, bool* ready, int count, int timeoutMs) {
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) fds[static_cast<std::size_t>(i)] = {sockets[i], POLLIN, 0};
    const int n = ::poll(fds.data(), fds.size(), timeoutMs);
    // After a time-out or an error every flag is false. Any event counts as ready, errors too, so
    // that the following receive reports them.
    for (int i = 0; i < count; ++i) ready[i] = n > 0 && fds[static_cast<std::size_t>(i)].revents != 0;
    return n;
}

long long ReceiveDatagram(TSocket s, char* buf, std::size_t len, sockaddr_in& from) {
    socklen_t fromLen = sizeof from;
    // MSG_TRUNC reports the datagram's real length, so a cut one is recognised.
    return ::recvfrom(s, buf, len, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
}

} // namespace kastrel
