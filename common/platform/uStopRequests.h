#pragma once
// Stop requests from outside end the program the orderly way, as the exit command does: the
// main loop quits and the caller runs FormDestroy (tasks saved, engines stopped). Linux:
// SIGTERM and SIGINT. Windows: the console's control events (Ctrl+C, Ctrl+Break, its window
// closing, log-off, shut-down), and a hidden window's WM_CLOSE (taskkill without /F) and
// WM_ENDSESSION.
#include <memory>

#include "common/platform/uMainLoop.h"

namespace kastrel {

class TStopRequests {
public:
    // Made before the loop runs; one at a time. A request after which the system ends the
    // process at once (a console closing, the session ending) waits until Finished.
    explicit TStopRequests(TMainLoop& loop);
    ~TStopRequests();
    TStopRequests(const TStopRequests&) = delete;
    TStopRequests& operator=(const TStopRequests&) = delete;

    // The orderly end has run: a request that waits for it (a console closing) may return.
    void Finished();

    struct TImpl;

private:
    std::unique_ptr<TImpl> FImpl;
};

} // namespace kastrel
