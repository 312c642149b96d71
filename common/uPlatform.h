#pragma once
// Machine-wide facilities: what a Windows machine keeps in named kernel objects lives here
// as files in the machine dir.
#include <mutex>
#include <string>

namespace kastrel {

// $KASTREL_MACHINE_DIR when set, else /tmp/kastrel-machine (created, open to every account
// like the named objects it stands for).
std::string MachineDir();

// A machine-wide lock held by flock on "<machine dir>/<name>.lock". Blocking Acquire
// serialises every process and thread that names the same lock.
class TNamedLock {
public:
    explicit TNamedLock(const std::string& name); // throws std::system_error when it cannot be opened
    ~TNamedLock();
    TNamedLock(const TNamedLock&) = delete;
    TNamedLock& operator=(const TNamedLock&) = delete;

    void Acquire();
    bool TryAcquire();
    void Release();
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
    int FFd = -1;
    // flock belongs to the open file description, so threads sharing this object would not
    // exclude each other through it alone.
    std::mutex FThreads;
};

// RAII guard for TNamedLock.
class TNamedLockGuard {
public:
    explicit TNamedLockGuard(TNamedLock& lock) : FLock(lock) { FLock.Acquire(); }
    ~TNamedLockGuard() { FLock.Release(); }
    TNamedLockGuard(const TNamedLockGuard&) = delete;
    TNamedLockGuard& operator=(const TNamedLockGuard&) = delete;

private:
    TNamedLock& FLock;
};

// Milliseconds of a monotonic clock, for the tick arithmetic the engines do.
unsigned long long TickMs();

// Raises the process's soft limit of open descriptors to its hard limit, so that a server's
// own connection limits, not the descriptor table, decide how many peers it holds. Returns
// the soft limit in force afterwards.
unsigned long long RaiseDescriptorLimit();

} // namespace kastrel
