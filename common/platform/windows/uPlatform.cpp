/*
 * Supplies the machine folder and a named lock that works between processes. MachineDir takes the
 * folder from the environment or the default, creates it if needed and returns its path.
 * TNamedLock pairs a Windows mutex, for other processes, with FThreads, for threads of this one;
 * both are taken in that object's Acquire or TryAcquire and given back in Release.
 */
#include "common/uPlatform.h"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <windows.h>

#include "common/platform/windows/uWide.h"

namespace kastrel {

namespace {

// An unset variable and an empty one both give an empty string, so callers treat them alike.
std::wstring Env(const wchar_t* name) {
    const wchar_t* v = ::_wgetenv(name);
    return v ? std::wstring(v) : std::wstring();
}

} // namespace

std::string DefaultMachineDir() {
    // The local, not the roaming, profile: the resume store and the locks belong to this PC.
    const std::wstring local = Env(L"LOCALAPPDATA");
    if (local.empty()) throw std::runtime_error("machine dir: %LOCALAPPDATA% is not set");
    return Narrow(local + L"\\Kastrel");
}

std::string MachineDir() {
    const std::wstring env = Env(L"KASTREL_MACHINE_DIR");
    const std::string dir = env.empty() ? DefaultMachineDir() : Narrow(env);
    std::error_code ec;
    const std::filesystem::path p(Widen(dir));
    std::filesystem::create_directories(p, ec);
    // The folder's existence decides, not ec, which only supplies the reason for the message.
    if (!std::filesystem::is_directory(p))
        throw std::runtime_error("machine dir " + dir + ": cannot create it: " + ec.message());
    return dir;
}

void RefuseForeignFile(const std::string&, const std::string&) {}

// The "Global\" prefix puts the name in the namespace shared by all sessions, so processes in
// different logins meet at the same mutex. Opening it does not take it.
TNamedLock::TNamedLock(const std::string& name) : FPath("Global\\" + name) {
    HANDLE h = ::CreateMutexW(nullptr, FALSE, Widen(FPath).c_str());
    if (!h)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "cannot open lock " + FPath);
    FHandle = reinterpret_cast<std::intptr_t>(h);
}

TNamedLock::~TNamedLock() {
    ::CloseHandle(reinterpret_cast<HANDLE>(FHandle));
}

// FThreads comes first because a Windows mutex belongs to a thread and lets its owner take it
// again. TryAcquire keeps the same order.
void TNamedLock::Acquire() {
    FThreads.lock();
    // An abandoned mutex (its holder died) is ours all the same.
    ::WaitForSingleObject(reinterpret_cast<HANDLE>(FHandle), INFINITE);
}

bool TNamedLock::TryAcquire() {
    if (!FThreads.try_lock()) return false;
    const DWORD r = ::WaitForSingleObject(reinterpret_cast<HANDLE>(FHandle), 0);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return true;
    // Another process holds the mutex, so FThreads is given back; otherwise this object's next
    // Acquire would block.
    FThreads.unlock();
    return false;
}

// Must run on the thread that acquired the lock, as Windows refuses ReleaseMutex from any other.
// The mutex is released before FThreads, the reverse of taking them.
void TNamedLock::Release() {
    ::ReleaseMutex(reinterpret_cast<HANDLE>(FHandle));
    FThreads.unlock();
}

unsigned long long RaiseDescriptorLimit() {
    // Sockets and files are handles without a per-process table limit to raise.
    return std::numeric_limits<unsigned long long>::max();
}

} // namespace kastrel
