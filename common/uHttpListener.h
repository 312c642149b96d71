#pragma once
// The listening socket of an HTTP server, bound by the server itself so that a refusal names
// the address and port asked for with the system's own reason; and the line saying it listens.
#include <string>

#include "common/platform/uSocketType.h"
#include "common/uHttpServer.h"

namespace kastrel {

// A non-blocking listening socket on options.address and options.port, and the port it took
// (options.port 0: a free one); NO_SOCKET with error set when it cannot be had.
TSocket OpenHttpListener(const THttpServerOptions& options, int& port, std::string* error);

// "<name>: listening on <address>:<port>, at most N connections, ..."
std::string ListeningLine(const THttpServerOptions& options, int port);

} // namespace kastrel
