/*
 * Selects epoll as the way the libmicrohttpd server waits on Linux.
 */
#include "common/platform/uHttpPolling.h"

#include <microhttpd.h>

namespace kastrel {

unsigned HttpServerPolling() {
    return MHD_USE_EPOLL;
}

} // namespace kastrel
