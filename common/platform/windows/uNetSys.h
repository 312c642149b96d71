#pragma once
// Winsock 2: the system headers, and the socket type the facility names.
#include <type_traits>
#include <winsock2.h>
#include <ws2tcpip.h>

// The printer API's SetJob macro (windows.h includes winspool.h) would rename every SetJob
// method after it, the copy engine's too; no program here prints.
#undef SetJob

#include "common/platform/uSocketType.h"

static_assert(std::is_same_v<kastrel::TSocket, SOCKET> && kastrel::NO_SOCKET == INVALID_SOCKET);
