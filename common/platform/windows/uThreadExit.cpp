/*
 * Keeps a list of calls per thread in a fiber-local slot, whose callback runs them when the thread
 * ends. AtThreadExit makes the list on a thread's first registration; RunExitCalls deletes it.
 */
#include "common/platform/uThreadExit.h"

#include <stdexcept>
#include <utility>
#include <vector>
#include <windows.h>

namespace kastrel {

namespace {

using TExitCalls = std::vector<std::pair<void (*)(void*), void*>>;

void WINAPI RunExitCalls(void* data) {
    auto* calls = static_cast<TExitCalls*>(data);
    if (!calls) return;
    // The last registered runs first, so a call can still use what earlier registrations clean up.
    for (auto it = calls->rbegin(); it != calls->rend(); ++it) it->first(it->second);
    delete calls;
}

DWORD Slot() {
    static const DWORD slot = [] {
        const DWORD s = ::FlsAlloc(&RunExitCalls);
        if (s == FLS_OUT_OF_INDEXES) throw std::runtime_error("no fiber-local slot for thread-exit calls");
        return s;
    }();
    return slot;
}

} // namespace

void AtThreadExit(void (*fn)(void*), void* arg) {
    auto* calls = static_cast<TExitCalls*>(::FlsGetValue(Slot()));
    if (!calls) {
        calls = new TExitCalls;
        ::FlsSetValue(Slot(), calls);
    }
    calls->emplace_back(fn, arg);
}

} // namespace kastrel
