#pragma once
// One thread waiting on many sockets at once (epoll): a set of sockets per event thread, each
// reported when it can be read or written; a listening socket shared by several sets wakes
// only one of them; another thread can wake the waiter. The servers that use it run on Linux
// only, so there is no Windows side.
#include <cstddef>
#include <cstdint>

#include "common/platform/uSocketType.h"

namespace kastrel {

struct TPollEvent {
    void* tag = nullptr; // what was given with the socket; null for a wake-up
    bool readable = false;
    bool writable = false;
    bool hangup = false; // the peer closed or the socket failed: a read says which
};

class TEventPoll {
public:
    TEventPoll();
    ~TEventPoll();
    TEventPoll(const TEventPoll&) = delete;
    TEventPoll& operator=(const TEventPoll&) = delete;

    bool Ok() const { return FPoll >= 0 && FWake >= 0; }
    // A connection: reported once each time it turns readable or writable (edge-triggered),
    // so its owner reads and writes until the system says it would wait.
    bool AddConnection(TSocket s, void* tag);
    // A listening socket: reported while connections wait, in one of the sets that share it.
    bool AddListener(TSocket s, void* tag);
    bool Remove(TSocket s);
    // Up to max events within timeoutMs (-1: no bound); 0 when the time ran out, -1 on failure.
    int Wait(TPollEvent* events, int max, int timeoutMs);
    // From any thread: the current or next Wait returns, reporting a null tag.
    void Wake();

private:
    int FPoll = -1;
    int FWake = -1;
};

// send(2) of bytes that more will follow at once (MSG_MORE): they wait to go out in one packet
// with what comes next; no SIGPIPE, retried on EINTR.
long long SocketSendFirst(TSocket s, const void* buf, std::size_t len);
// Sends up to length bytes of file fd from offset straight to the socket (sendfile): the count
// sent, or -1 with the error in LastSocketError (EAGAIN when the socket is full).
long long SocketSendFile(TSocket s, int fd, std::uint64_t offset, std::size_t length);
// Ends the sending side only: the peer reads the end of the stream, and what it still sends
// can be read.
int ShutdownSending(TSocket s);
// Takes one waiting connection as a non-blocking socket started programs do not inherit;
// NO_SOCKET when none waits or on failure. peer gets the dotted address (IPv4 or IPv6).
TSocket AcceptConnection(TSocket listener, char* peer, std::size_t peerSize);

} // namespace kastrel
