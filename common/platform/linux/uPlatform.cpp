/*
 * Settles the account's machine folder and builds named locks in it that exclude both other
 * processes and other threads. A lock's constructor goes through MachineDir, so the folder exists
 * and belongs to the effective user before the lock file is opened.
 */
#include "common/uPlatform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kastrel {

namespace {

std::string HomeDir() {
    const char* home = std::getenv("HOME");
    // A relative HOME would depend on the working folder, so it is passed over for the password
    // database.
    if (home && *home == '/') return home;
    const passwd* pw = ::getpwuid(::geteuid());
    if (pw && pw->pw_dir && *pw->pw_dir == '/') return pw->pw_dir;
    throw std::runtime_error("machine dir: no home folder for uid " + std::to_string(::geteuid()));
}

std::string Owner(uid_t uid) {
    return "(uid " + std::to_string(uid) + ")";
}

} // namespace

std::string DefaultMachineDir() {
    // Not the runtime dir: logout clears it, which would lose the resume store and move
    // the instance lock between sessions.
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base = state && *state == '/' ? state : HomeDir() + "/.local/state";
    return base + "/kastrel";
}

std::string MachineDir() {
    const char* env = std::getenv("KASTREL_MACHINE_DIR");
    const std::string dir = (env && *env) ? env : DefaultMachineDir();
    std::error_code ec;
    // Only the parents are made here, so that mkdir can give the last folder mode 0700. The error
    // is not read, because mkdir then fails and reports it.
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("machine dir " + dir + ": cannot create it: " + std::strerror(errno));
    struct stat st {};
    // EEXIST also covers a file or a link; lstat does not follow links, so even a link to a folder
    // is refused.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error("machine dir " + dir + " is not a folder");
    if (st.st_uid != ::geteuid())
        throw std::runtime_error("machine dir " + dir + " is owned by another account " + Owner(st.st_uid));
    return dir;
}

void RefuseForeignFile(const std::string& path, const std::string& what) {
    struct stat st {};
    // A missing file has no foreign owner, so it passes.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (st.st_uid != ::geteuid())
        throw std::runtime_error(what + " " + path + " is owned by another account " + Owner(st.st_uid));
}

TNamedLock::TNamedLock(const std::string& name) : FPath(MachineDir() + "/" + name + ".lock") {
    // Never follow a planted link, and never share a lock another account holds the file of.
    FHandle = ::open(FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (FHandle < 0) throw std::system_error(errno, std::generic_category(), "cannot open lock " + FPath);
    struct stat st {};
    // The destructor does not run when the constructor throws, so the handle must be closed here.
    if (::fstat(FHandle, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(FHandle);
        FHandle = -1;
        throw std::system_error(EPERM, std::generic_category(),
                                "lock " + FPath + " is owned by another account " + Owner(st.st_uid));
    }
}

TNamedLock::~TNamedLock() {
    if (FHandle >= 0) ::close(FHandle);
}

void TNamedLock::Acquire() {
    // flock belongs to the open file, so threads sharing FHandle would all be granted it; FThreads
    // keeps them apart.
    FThreads.lock();
    while (::flock(FHandle, LOCK_EX) != 0 && errno == EINTR) {
    }
}

bool TNamedLock::TryAcquire() {
    if (!FThreads.try_lock()) return false;
    if (::flock(FHandle, LOCK_EX | LOCK_NB) == 0) return true;
    // The file lock was not obtained, so the thread lock goes back too, or later attempts would
    // fail on it.
    FThreads.unlock();
    return false;
}

// The file lock goes first: were FThreads released before it, another thread could acquire both
// and then lose the file lock to this LOCK_UN.
void TNamedLock::Release() {
    ::flock(FHandle, LOCK_UN);
    FThreads.unlock();
}

unsigned long long RaiseDescriptorLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
    if (r.rlim_cur < r.rlim_max) {
        rlimit want = r;
        want.rlim_cur = r.rlim_max;
        // r changes only on success, so the result is the limit in force: soft 1024 and hard 4096
        // give 4096, or 1024 if the call fails.
        if (::setrlimit(RLIMIT_NOFILE, &want) == 0) r = want;
    }
    return static_cast<unsigned long long>(r.rlim_cur);
}

} // namespace kastrel
