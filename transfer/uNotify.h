#pragma once
// Result codes the engines hand to Dispatra's main window, which side of Dispatra handles
// each, and the main window's message numbers. An engine reports through a TNotifyFn; the main
// window turns each call into a queued call on itself (the posted WM_ENGINE_NOTIFY), so an
// engine never waits for it.
#include <functional>
#include <optional>

namespace kastrel {

constexpr int WM_ENGINE_NOTIFY = 10001;
constexpr int WM_DOWNLOAD_START = 10002;
constexpr int WM_UPLOAD_START = 10003;

// The one list of engine results. A new result gets the next number and a row in
// NOTIFY_ROUTES below.
enum TNotifyCode : int {
    NOTIFY_OPEN_FAILED = 1,       // send engine: a local file could not be opened
    NOTIFY_SEND_FAILED = 2,       // send engine: the connection or the server failed the job
    NOTIFY_DONE = 3,              // send or copy engine: every file delivered
    NOTIFY_DOWNLOAD_FAILED = 4,   // download engine: a file failed (or none could be fetched)
    NOTIFY_DOWNLOAD_DONE = 5,     // download engine: every file fetched
    NOTIFY_RECORD_FAILED = 6,     // download flow: the course's record file did not arrive
    NOTIFY_COPY_FAILED = 7,       // copy engine: the local copy failed
    NOTIFY_COURSELIST_FAILED = 8, // command intake: the course list of a download failed
};

// Who takes a result: the upload side (the task list and the registration with the CMS) or
// the download side (the download rows and the editor hand-off).
enum class TNotifySide { Upload, Download };

struct TNotifyRoute {
    TNotifyCode code;
    TNotifySide side;
};

constexpr TNotifyRoute NOTIFY_ROUTES[] = {
    {NOTIFY_OPEN_FAILED, TNotifySide::Upload},
    {NOTIFY_SEND_FAILED, TNotifySide::Upload},
    {NOTIFY_DONE, TNotifySide::Upload},
    {NOTIFY_DOWNLOAD_FAILED, TNotifySide::Download},
    {NOTIFY_DOWNLOAD_DONE, TNotifySide::Download},
    {NOTIFY_RECORD_FAILED, TNotifySide::Download},
    {NOTIFY_COPY_FAILED, TNotifySide::Upload},
    {NOTIFY_COURSELIST_FAILED, TNotifySide::Download},
};

// The side that handles code; empty for a number that is no result.
constexpr std::optional<TNotifySide> NotifySideOf(int code) {
    for (const TNotifyRoute& r : NOTIFY_ROUTES)
        if (r.code == code) return r.side;
    return std::nullopt;
}

// Called on the engine's own thread; it must return at once (post, never block) and must
// not call back into the engine that called it.
using TNotifyFn = std::function<void(int code)>;

} // namespace kastrel
