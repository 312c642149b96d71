#pragma once
// One running Dispatra per machine dir: the first start holds the instance lock for its
// whole life and listens on a Unix domain socket beside it; a later start hands its
// argument over that socket and ends.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/uPlatform.h"

namespace kastrel::client {

constexpr const char* INSTANCE_LOCK_NAME = "Global\\Kastrel Dispatra";

// "<machine dir>/Kastrel Dispatra.sock".
std::string InstanceSocketPath();

// Holds the instance lock. First() is false when another process holds it.
class TInstanceLock {
public:
    TInstanceLock();
    bool First() const { return FFirst; }

private:
    std::unique_ptr<TNamedLock> FLock;
    bool FFirst = false;
};

// The running instance's end of the channel. Each connection carries one zero-terminated
// command; onCommand runs on the server thread and returns once the command is handled (true)
// or refused (false); only a handled command gets its answer. Senders of other user
// accounts are refused.
class TInstanceServer {
public:
    explicit TInstanceServer(std::function<bool(const std::string&)> onCommand);
    ~TInstanceServer(); // stops
    // Only while holding the instance lock: a socket left by a crashed instance is replaced.
    // Throws std::system_error naming the socket path when it cannot listen.
    void Start();
    void Stop();

private:
    void Run();
    void Serve(int client);

    std::function<bool(const std::string&)> FOnCommand;
    std::string FPath;
    int FSocket = -1;
    int FWake[2] = {-1, -1};
    std::thread FThread;
};

// A second start: looks for the running instance up to `tries` times, pausing `pauseMs`
// after each miss, sends the argument and waits until it has been handled. False when no
// instance answered (the argument is dropped). Logs "Repeat Startup Begin/End".
bool ForwardToRunningInstance(const std::string& argument, int tries = 11, int pauseMs = 10);

} // namespace kastrel::client
