#pragma once
// Posted calls onto the main thread: any thread may Post; the calls run on the thread that
// made the queue, in the order they were posted (the main loop's poster: a queued call on Qt
// Core on Linux, a window message on Windows). A call that throws ends itself only.
#include <functional>

#include "common/platform/uMainLoop.h"

namespace kastrel::client {

class TPostQueue {
public:
    void Post(std::function<void()> call) { FPoster.Post(std::move(call)); }

private:
    TLoopPoster FPoster;
};

} // namespace kastrel::client
