#include "common/platform/uHttpPolling.h"

// The library's header needs the socket types first.
#include "common/platform/uNet.h"
#include <microhttpd.h>

namespace kastrel {

unsigned HttpServerPolling() {
    return MHD_USE_AUTO;
}

} // namespace kastrel
