/*
 * Holds the stop request in an eventfd: Stop writes to it once, and from then on each poll on it,
 * in whichever thread, returns immediately.
 */
#include "transfer/recv/uStopSignal.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace kastrel::server {

TStopSignal::TStopSignal() : FFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (FFd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd for the engine's stop signal");
}

TStopSignal::~TStopSignal() {
    ::close(FFd);
}

void TStopSignal::Stop() {
    std::uint64_t one = 1;
    (void)!::write(FFd, &one, sizeof one); // never read back: it stays readable
}

bool TStopSignal::Stopped() const {
    return WaitMs(0);
}

bool TStopSignal::WaitMs(long long ms) const {
    pollfd p{FFd, POLLIN, 0};
    // poll takes a negative timeout as endless, so a deadline already past becomes 0; the upper
    // bound keeps the value within int.
    int timeout = ms < 0 ? 0 : (ms > 1000000000 ? 1000000000 : static_cast<int>(ms));
    for (;;) {
        int r = ::poll(&p, 1, timeout);
        // A signal restarts the wait with the full timeout.
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

} // namespace kastrel::server
