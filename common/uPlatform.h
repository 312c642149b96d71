#pragma once
// Machine-wide facilities. On Windows they are the named kernel objects themselves; on Linux
// what Windows keeps in named kernel objects lives as files in the machine dir. The
// implementations are in platform/linux and platform/windows.
#include <cstdint>
#include <mutex>
#include <string>

namespace kastrel {

// $KASTREL_MACHINE_DIR when set, else the account's own lasting folder
// ($XDG_STATE_HOME/kastrel, else ~/.local/state/kastrel; on Windows %LOCALAPPDATA%\Kastrel),
// made mode 0700 when missing; the same whatever session the program starts in. Throws std::runtime_error
// when the folder cannot be made or another account owns it.
std::string MachineDir();
// The default machine dir, as MachineDir gives it when $KASTREL_MACHINE_DIR is unset.
std::string DefaultMachineDir();
// Throws std::runtime_error ("<what> <path> is owned by another account (uid N)") when path
// exists and is not this account's: a lock, store or socket that someone else put there.
// (Windows: the account's own folders are closed to others by their access lists.)
void RefuseForeignFile(const std::string& path, const std::string& what);

// A machine-wide lock held by flock on "<machine dir>/<name>.lock" (Windows: the named mutex
// "Global\<name>"). Blocking Acquire serialises every process and thread that names the
// same lock.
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
    std::intptr_t FHandle = -1; // the lock file's descriptor; on Windows the mutex handle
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
