/*
 * Wraps epoll for a server's event threads, with the socket calls they use to accept connections
 * and send replies. Sockets are registered with a tag that comes back with each event, while an
 * eventfd registered under a null tag lets Wake end a wait. Calls cut short by a signal are
 * repeated, except the wait, which then reports no events.
 */
#include "common/platform/uEventPoll.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kastrel {

TEventPoll::TEventPoll()
    : FPoll(::epoll_create1(EPOLL_CLOEXEC)), FWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (FPoll < 0 || FWake < 0) return;
    epoll_event e{};
    e.events = EPOLLIN;
    // The null tag marks the wake-up, so no socket may be added with a null one.
    e.data.ptr = nullptr;
    if (::epoll_ctl(FPoll, EPOLL_CTL_ADD, FWake, &e) != 0) {
        ::close(FWake);
        FWake = -1;
    }
}

TEventPoll::~TEventPoll() {
    if (FWake >= 0) ::close(FWake);
    if (FPoll >= 0) ::close(FPoll);
}

bool TEventPoll::AddConnection(TSocket s, void* tag) {
    epoll_event e{};
    // Edge-triggered: an event comes on a change only, so the caller must read or write until the
    // call would block, or the connection may stall.
    e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    e.data.ptr = tag;
    return ::epoll_ctl(FPoll, EPOLL_CTL_ADD, s, &e) == 0;
}

bool TEventPoll::AddListener(TSocket s, void* tag) {
    epoll_event e{};
    // Exclusive: a connection coming wakes one event thread, not all of them.
    e.events = EPOLLIN | EPOLLEXCLUSIVE;
    e.data.ptr = tag;
    return ::epoll_ctl(FPoll, EPOLL_CTL_ADD, s, &e) == 0;
}

bool TEventPoll::Remove(TSocket s) {
    return ::epoll_ctl(FPoll, EPOLL_CTL_DEL, s, nullptr) == 0;
}

int TEventPoll::Wait(TPollEvent* events, int max, int timeoutMs) {
    constexpr int kBatch = 64;
    epoll_event got[kBatch];
    // At most 64 events are taken at a time, even when max is larger; the rest come with the next
    // wait.
    int n = ::epoll_wait(FPoll, got, max < kBatch ? max : kBatch, timeoutMs);
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
        const std::uint32_t ev = got[i].events;
        events[i].tag = got[i].data.ptr;
        // A hang-up or an error also counts as readable, so that the reader runs into the end or
        // the error itself.
        events[i].readable = (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        events[i].writable = (ev & (EPOLLOUT | EPOLLERR)) != 0;
        events[i].hangup = (ev & (EPOLLHUP | EPOLLERR)) != 0;
        if (!got[i].data.ptr) { // the wake-up: taken back, so that it fires once
            // Reading sets the counter back to 0, and the next read fails at once because the
            // eventfd does not block. The event itself still reaches the caller, with its null
            // tag.
            std::uint64_t count = 0;
            while (::read(FWake, &count, sizeof count) > 0) {
            }
        }
    }
    return n;
}

void TEventPoll::Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(FWake, &one, sizeof one);
}

long long SocketSendFirst(TSocket s, const void* buf, std::size_t len) {
    for (;;) {
        // MSG_MORE holds back a partly filled packet so that the data sent next can share it;
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
        const ssize_t n = ::send(s, buf, len, MSG_NOSIGNAL | MSG_MORE);
        if (n >= 0 || errno != EINTR) return n;
    }
}

long long SocketSendFile(TSocket s, int fd, std::uint64_t offset, std::size_t length) {
    off_t at = static_cast<off_t>(offset);
    for (;;) {
        // Reads at the given offset without moving fd's own position. Fewer bytes than length may
        // go out, and the caller continues from there.
        ssize_t n = ::sendfile(s, fd, &at, length);
        if (n >= 0 || errno != EINTR) return n;
    }
}

int ShutdownSending(TSocket s) {
    return ::shutdown(s, SHUT_WR);
}

TSocket AcceptConnection(TSocket listener, char* peer, std::size_t peerSize) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    for (;;) {
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR) continue;
        if (fd < 0) return NO_SOCKET;
        // peer stays empty for an address that is neither IPv4 nor IPv6; peerSize must be at least
        // 1.
        peer[0] = '\0';
        if (addr.ss_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, peer,
                        static_cast<socklen_t>(peerSize));
        else if (addr.ss_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, peer,
                        static_cast<socklen_t>(peerSize));
        return fd;
    }
}

} // namespace kastrel
