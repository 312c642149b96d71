/*
 * Wraps Winsock behind the socket calls the rest of the program uses, translating its error codes
 * to errno values and its int lengths to size_t. OpenSocket starts Winsock itself; code that gets
 * a socket another way must call StartSockets first. LastSocketError reads the calling thread's
 * last error, so it has to be asked before another Winsock call replaces it.
 */
#include <cerrno>
#include <climits>
#include <mutex>
#include <stdexcept>

#include "common/platform/uNet.h"

namespace kastrel {

void StartSockets() {
    static std::once_flag once;
    // If the lambda throws, call_once does not count it as done, so the next call tries again.
    std::call_once(once, [] {
        WSADATA data{};
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("cannot start Winsock 2.2");
    });
}

TSocket OpenSocket(int family, int type, int protocol) {
    StartSockets();
    // The no-inherit flag keeps the socket out of child processes, which could otherwise hold the
    // connection open after it is closed here.
    return ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

int CloseSocket(TSocket s) {
    return ::closesocket(s);
}

int LastSocketError() {
    switch (const int e = ::WSAGetLastError()) {
    case WSAEWOULDBLOCK:
        return EWOULDBLOCK;
    case WSAEINPROGRESS:
        return EINPROGRESS;
    case WSAEINTR:
        return EINTR;
    case WSAECONNRESET:
        return ECONNRESET;
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAECONNABORTED:
        return ECONNABORTED;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    case WSAENOTCONN:
        return ENOTCONN;
    case WSAEADDRINUSE:
        return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
        return EADDRNOTAVAIL;
    case WSAENETUNREACH:
        return ENETUNREACH;
    case WSAEHOSTUNREACH:
        return EHOSTUNREACH;
    case WSAEACCES:
        return EACCES;
    case WSAEINVAL:
        return EINVAL;
    case WSAEMFILE:
        return EMFILE;
    case WSAENOBUFS:
        return ENOBUFS;
    case WSAESHUTDOWN:
        return EPIPE;
    // A code without a case is returned as the raw Winsock number, and 0 stays 0.
    default:
        return e;
    }
}

// A length above INT_MAX is cut to it, so a request for 3221225472 bytes passes 2147483647. The
// result can be less than len, and the caller must send the rest; -1 means an error.
long long SocketSend(TSocket s, const void* buf, std::size_t len) {
    const int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    return ::send(s, static_cast<const char*>(buf), n, 0);
}

long long SocketRecv(TSocket s, void* buf, std::size_t len) {
    const int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    return ::recv(s, static_cast<char*>(buf), n, 0);
}

int SetNonBlocking(TSocket s) {
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0 ? 0 : -1;
}

// Must be set before bind. It stops another socket from binding the same address and port, even
// one that uses SO_REUSEADDR.
int SetListenAddressRule(TSocket s) {
    BOOL on = TRUE;
    return ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

int ShutdownSocket(TSocket s) {
    return ::shutdown(s, SD_BOTH);
}

bool PeerHasClosed(TSocket s) {
    // Asked of the library's sockets only, which are non-blocking already.
    char b;
    // Peeking leaves the byte in place for the next read. Only an orderly close gives 0: waiting
    // data gives 1, and an idle or reset connection gives -1, so both count as not closed. Data
    // sent before the close hides it until that data is read.
    return ::recv(s, &b, 1, MSG_PEEK) == 0;
}

} // namespace kastrel
