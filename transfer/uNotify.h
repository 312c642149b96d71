#pragma once
// Result codes the engines hand to Dispatra's main window, and the main window's message
// numbers. An engine reports through a TNotifyFn; the main window turns each call into a
// queued call on itself (the posted WM_ENGINE_NOTIFY), so an engine never waits for it.
#include <functional>

namespace kastrel {

constexpr int WM_ENGINE_NOTIFY = 10001;
constexpr int WM_DOWNLOAD_START = 10002;
constexpr int WM_UPLOAD_START = 10003;

enum TNotifyCode : int {
    NOTIFY_OPEN_FAILED = 1,
    NOTIFY_SEND_FAILED = 2,
    NOTIFY_DONE = 3,
    NOTIFY_DOWNLOAD_FAILED = 4,
    NOTIFY_DOWNLOAD_DONE = 5,
    NOTIFY_RECORD_FAILED = 6,
    NOTIFY_COPY_FAILED = 7,
    NOTIFY_COURSELIST_FAILED = 8,
};

// Called on the engine's own thread; it must return at once (post, never block) and must
// not call back into the engine that called it.
using TNotifyFn = std::function<void(int code)>;

} // namespace kastrel
