#pragma once
// Winsock 2: the system headers, and the socket type the facility names.
#include <winsock2.h>
#include <ws2tcpip.h>

namespace kastrel {

using TSocket = SOCKET;
constexpr TSocket NO_SOCKET = INVALID_SOCKET;

} // namespace kastrel
