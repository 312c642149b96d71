/*
 * Provides a wake-up signal that can be waited for together with sockets, and the wait and
 * datagram read that go with it. WSAPoll takes sockets only, so the signal is a pair of UDP
 * sockets on the loopback address: a byte sent on one makes the other readable.
 */
#include "common/platform/uDatagram.h"

#include <vector>

namespace kastrel {

namespace {

// Port 0 lets the system choose a free port; getsockname then writes the chosen one back into addr
// for the other socket to connect to.
bool BindLoopback(TSocket s, sockaddr_in& addr) {
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int len = sizeof addr;
    return ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
}

} // namespace

TWakeSocket::TWakeSocket() {
    TSocket r = OpenSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    TSocket w = OpenSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in ra{}, wa{};
    // Both sockets are bound before either connects, as each needs the other's port. Once
    // connected, each receives datagrams from its partner only.
    if (r != NO_SOCKET && w != NO_SOCKET && BindLoopback(r, ra) && BindLoopback(w, wa) &&
        ::connect(r, reinterpret_cast<sockaddr*>(&wa), sizeof wa) == 0 &&
        ::connect(w, reinterpret_cast<sockaddr*>(&ra), sizeof ra) == 0) {
        FRead = r;
        FWrite = w;
        return;
    }
    for (TSocket s : {r, w})
        if (s != NO_SOCKET) CloseSocket(s);
}

TWakeSocket::~TWakeSocket() {
    for (TSocket s : {FRead, FWrite})
        if (s != NO_SOCKET) CloseSocket(s);
}

void TWakeSocket::Wake() {
    char b = 0;
    ::send(FWrite, &b, 1, 0);
}

int WaitReadable(const TSocket* sockets, bool* ready, int count, int timeoutMs) {
    std::vector<WSAPOLLFD> fds(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        fds[static_cast<std::size_t>(i)].fd = sockets[i];
        fds[static_cast<std::size_t>(i)].events = POLLRDNORM;
    }
    const int n = ::WSAPoll(fds.data(), static_cast<ULONG>(count), timeoutMs);
    // An error or hang-up also counts as ready, so that the caller's next read reports it. After a
    // time-out or a failed poll each flag is false.
    for (int i = 0; i < count; ++i) ready[i] = n > 0 && fds[static_cast<std::size_t>(i)].revents != 0;
    return n;
}

// A datagram too long for buf gives len + 1: with a 1500-byte buffer the result is 1501, which no
// datagram that fitted can give.
long long ReceiveDatagram(TSocket s, char* buf, std::size_t len, sockaddr_in& from) {
    int fromLen = sizeof from;
    const int n = ::recvfrom(s, buf, static_cast<int>(len), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // The rest of a cut datagram is gone, and so is its length.
    if (n < 0 && ::WSAGetLastError() == WSAEMSGSIZE) return static_cast<long long>(len) + 1;
    return n;
}

} // namespace kastrel
