/*
 * Turns SIGTERM and SIGINT into an ordinary Quit of the main loop. The pipe belongs to the process
 * and is used again by a later TStopRequests.
 */
#include "common/platform/uStopRequests.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace kastrel {

namespace {

int gSignalPipe[2] = {-1, -1};

void OnSignal(int) {
    char b = 1;
    // write may be called in a signal handler. If the pipe is full, a wake-up is already waiting.
    [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &b, 1);
}

} // namespace

struct TStopRequests::TImpl {
    std::unique_ptr<TSocketWatch> watch;
};

// The signal only writes a byte to a pipe that the loop reads.
TStopRequests::TStopRequests(TMainLoop& loop) : FImpl(std::make_unique<TImpl>()) {
    if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    FImpl->watch = std::make_unique<TSocketWatch>(gSignalPipe[0], [&loop] {
        char b;
        // Empties the pipe, so signals that piled up cause one Quit; being non-blocking, the read
        // fails once nothing is left.
        while (::read(gSignalPipe[0], &b, 1) > 0) {
        }
        loop.Quit();
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

TStopRequests::~TStopRequests() = default;

void TStopRequests::Finished() {}

} // namespace kastrel
