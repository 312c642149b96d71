#pragma once
// The socket type alone, for headers that hold a socket but make no socket call: it brings in
// no system header (on Windows none of <windows.h>'s macros, which rename members such as
// SetJob).
namespace kastrel {

#ifdef _WIN32
using TSocket = unsigned long long;        // SOCKET
constexpr TSocket NO_SOCKET = ~TSocket(0); // INVALID_SOCKET
#else
using TSocket = int;
constexpr TSocket NO_SOCKET = -1;
#endif

} // namespace kastrel
