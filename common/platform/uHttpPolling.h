#pragma once
// How the HTTP servers' library waits for its connections: epoll on Linux; on Windows the
// library picks what the system has.
namespace kastrel {

unsigned HttpServerPolling(); // a MHD_USE_* flag

} // namespace kastrel
