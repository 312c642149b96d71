#pragma once
// One running Dispatra: the first start holds the instance lock for its whole life and
// receives the argument of every later start, which hands it over and ends. Linux: a lock
// file in the machine dir and a Unix domain socket beside it. Windows: the named mutex
// "Global\Kastrel Dispatra" and WM_COPYDATA to a hidden window of the running instance,
// found by its class and title.
#include <functional>
#include <memory>
#include <string>

#include "common/uPlatform.h"

namespace kastrel {

constexpr const char* INSTANCE_LOCK_NAME = "Global\\Kastrel Dispatra";
// The hidden window's title (the instance title).
constexpr const char* INSTANCE_WINDOW_TITLE = "Kastrel Dispatra";

// "<machine dir>/Kastrel Dispatra.sock" (Linux only).
std::string InstanceSocketPath();

// Holds the instance lock. First() is false when another process holds it.
class TInstanceLock {
public:
    TInstanceLock();
    ~TInstanceLock();
    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;
    bool First() const { return FFirst; }

private:
    std::unique_ptr<TNamedLock> FLock; // Linux
    std::intptr_t FMutex = 0;          // Windows
    bool FFirst = false;
};

// The running instance's end of the channel: each forwarded argument reaches onCommand on the
// main thread. runOnMain hands a call from the channel's own thread to the main thread and
// waits for it, false when the instance is closing and the call did not run (Linux, whose
// channel has a thread of its own); on Windows the message arrives on the main thread and
// runOnMain is not used. Only a handled command is answered as handled. Senders of other user
// accounts are refused (Linux: by the peer's uid; Windows: other sessions cannot reach the
// window).
class TInstanceServer {
public:
    using TRunOnMain = std::function<bool(const std::function<void()>&)>;
    TInstanceServer(std::function<void(const std::string&)> onCommand, TRunOnMain runOnMain);
    ~TInstanceServer(); // stops
    TInstanceServer(const TInstanceServer&) = delete;
    TInstanceServer& operator=(const TInstanceServer&) = delete;
    // Only while holding the instance lock, on the main thread: a socket left by a crashed
    // instance is replaced. Throws std::system_error naming the socket (window) when it
    // cannot listen.
    void Start();
    void Stop();

    struct TImpl;

private:
    std::unique_ptr<TImpl> FImpl;
};

// A second start: looks for the running instance up to `tries` times, pausing `pauseMs`
// after each miss, sends the argument and waits until it has been handled. False when no
// instance answered or it did not handle the argument (dropped). Logs "Repeat Startup
// Begin/End".
bool ForwardToRunningInstance(const std::string& argument, int tries = 11, int pauseMs = 10);

} // namespace kastrel
