#pragma once
// What a thread that receives datagrams needs: a wake-up another thread can give it while it
// waits, waiting on several sockets at once, and one datagram's whole length.
#include <cstddef>

#include "common/platform/uNet.h"

namespace kastrel {

// Linux: a pipe. Windows: a pair of loopback UDP sockets connected to each other, as the
// wait there takes sockets only; being connected, they take no datagram from anyone else.
class TWakeSocket {
public:
    TWakeSocket();
    ~TWakeSocket();
    TWakeSocket(const TWakeSocket&) = delete;
    TWakeSocket& operator=(const TWakeSocket&) = delete;

    bool Ok() const { return FRead != NO_SOCKET; }
    // The end that becomes readable once Wake has run; it stays so.
    TSocket ReadEnd() const { return FRead; }
    void Wake();

private:
    TSocket FRead = NO_SOCKET;
    TSocket FWrite = NO_SOCKET;
};

// Waits up to timeoutMs (-1: no limit) until one of the sockets can be read (or has an error
// or end a read would report): ready[i] tells which. The count of ready sockets, 0 when the
// time ran out, -1 on failure (EINTR included) with the error in LastSocketError.
int WaitReadable(const TSocket* sockets, bool* ready, int count, int timeoutMs);

// Receives one datagram into buf and returns its whole length, which exceeds len when it was
// cut (Windows reports no length then: len + 1); -1 on failure. from receives the sender.
long long ReceiveDatagram(TSocket s, char* buf, std::size_t len, sockaddr_in& from);

} // namespace kastrel
