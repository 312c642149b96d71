/*
 * Runs registered calls when their thread ends, the latest first, so a call can still use what was
 * registered before it.
 */
#include "common/platform/uThreadExit.h"

#include <utility>
#include <vector>

namespace kastrel {

namespace {

struct TExitCalls {
    std::vector<std::pair<void (*)(void*), void*>> calls;
    ~TExitCalls() {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) it->first(it->second);
    }
};

thread_local TExitCalls tExitCalls;

} // namespace

void AtThreadExit(void (*fn)(void*), void* arg) {
    tExitCalls.calls.emplace_back(fn, arg);
}

} // namespace kastrel
