#pragma once
// The socket facility: the system's address types and calls (BSD sockets; Winsock 2 on
// Windows) and the few things in which the two differ: the socket type, closing, the error
// code, non-blocking mode, inheritance by started programs.
#include <cstddef>

#ifdef _WIN32
#include "common/platform/windows/uNetSys.h"
#else
#include "common/platform/linux/uNetSys.h"
#endif

namespace kastrel {

// Starts the socket library once for the process (WSAStartup); nothing to do on Linux. Every
// function here calls it; code that calls the system directly (a name look-up) calls it first.
void StartSockets();
// A socket that started programs do not inherit; NO_SOCKET with the error in LastSocketError.
TSocket OpenSocket(int family, int type, int protocol);
int CloseSocket(TSocket s);
// The error of the last failed socket call, as an errno value (EWOULDBLOCK, ECONNRESET, ...).
int LastSocketError();
int SetNonBlocking(TSocket s);
// A listening socket may be bound again at once after a restart (SO_REUSEADDR), but never
// while another socket holds the port (Windows: SO_EXCLUSIVEADDRUSE, as its SO_REUSEADDR
// would let the port be taken over).
int SetListenAddressRule(TSocket s);
// send(2) that raises no SIGPIPE (MSG_NOSIGNAL; Windows has no such signal) and recv(2),
// both retried on EINTR: the count, 0 (recv: the peer closed) or -1.
long long SocketSend(TSocket s, const void* buf, std::size_t len);
long long SocketRecv(TSocket s, void* buf, std::size_t len);
// Shuts a socket down in both directions without closing it (its number stays taken), so
// that whoever owns it sees the connection end.
int ShutdownSocket(TSocket s);
// True when the peer has closed its side: a non-waiting peek finds the end of the stream.
bool PeerHasClosed(TSocket s);

} // namespace kastrel
