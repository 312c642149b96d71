#include "common/uPlatform.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kastrel {

std::string MachineDir() {
    const char* env = std::getenv("KASTREL_MACHINE_DIR");
    std::string dir = (env && *env) ? env : "/tmp/kastrel-machine";
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (!env || !*env) ::chmod(dir.c_str(), 01777);
    }
    return dir;
}

TNamedLock::TNamedLock(const std::string& name) : FPath(MachineDir() + "/" + name + ".lock") {
    // Open to every account, as the machine-wide object it replaces; never follow a planted link.
    FFd = ::open(FPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (FFd < 0) throw std::system_error(errno, std::generic_category(), "cannot open lock " + FPath);
    ::fchmod(FFd, 0666);
}

TNamedLock::~TNamedLock() {
    if (FFd >= 0) ::close(FFd);
}

void TNamedLock::Acquire() {
    FThreads.lock();
    while (::flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

bool TNamedLock::TryAcquire() {
    if (!FThreads.try_lock()) return false;
    if (::flock(FFd, LOCK_EX | LOCK_NB) == 0) return true;
    FThreads.unlock();
    return false;
}

void TNamedLock::Release() {
    ::flock(FFd, LOCK_UN);
    FThreads.unlock();
}

unsigned long long TickMs() {
    using namespace std::chrono;
    return static_cast<unsigned long long>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

unsigned long long RaiseDescriptorLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
    if (r.rlim_cur < r.rlim_max) {
        rlimit want = r;
        want.rlim_cur = r.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &want) == 0) r = want;
    }
    return static_cast<unsigned long long>(r.rlim_cur);
}

} // namespace kastrel
