/*
 * Confines the calling process for the rest of its life, with resource limits, prctl and a seccomp
 * program assembled at run time. EnterSandbox takes its steps in order and stops at the first
 * failure, leaving the earlier steps in force. The filter comes last because an unprivileged
 * process may install one once no-new-privileges is set. That flag and the filter hold for the
 * calling thread and the threads it creates later, so the call belongs before other threads start.
 */
#include "server/media/uSandbox.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace kastrel::server::media {

bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

namespace {

// Sets the soft and the hard limit alike, so that an unprivileged process cannot raise it again.
bool Limit(int resource, uint64_t value, const char* name, std::string& why) {
    rlimit r{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    if (::setrlimit(resource, &r) == 0) return true;
    why = std::string("setrlimit ") + name + ": " + std::strerror(errno);
    return false;
}

#if defined(__x86_64__)
constexpr uint32_t Errno(int e) {
    return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(e) & SECCOMP_RET_DATA);
}

bool InstallFilter(std::string& why) {
    using F = sock_filter;
    std::vector<F> prog;
    auto stmt = [&](uint16_t code, uint32_t k) { prog.push_back(BPF_STMT(code, k)); };
    // jt and jf count the instructions to skip after the jump: with 0 and 1 a match runs the next
    // instruction and anything else steps over it.
    auto jeq = [&](uint32_t k, uint8_t jt, uint8_t jf) {
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, jt, jf));
    };
    // Another architecture's calls would have other numbers: refuse them all.
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    jeq(AUDIT_ARCH_X86_64, 1, 0);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    // x32 calls carry a high bit; they are not ours.
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    stmt(BPF_RET | BPF_K, Errno(EPERM));
    jeq(SYS_clone3, 0, 1);
    stmt(BPF_RET | BPF_K, Errno(ENOSYS));
    // The 4 steps over the whole clone block (load, test, two returns) to the first denied call;
    // it must change with the block's length.
    jeq(SYS_clone, 0, 4);
    // This load replaces the call number in the accumulator, so both branches below must return
    // before another number is compared.
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]));
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1));
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    stmt(BPF_RET | BPF_K, Errno(EPERM));
    const uint32_t denied[] = {SYS_fork,
                               SYS_vfork,
                               SYS_execve,
                               SYS_execveat,
                               SYS_socket,
                               SYS_socketpair,
                               SYS_connect,
                               SYS_bind,
                               SYS_listen,
                               SYS_accept,
                               SYS_accept4,
                               SYS_ptrace,
                               SYS_process_vm_readv,
                               SYS_process_vm_writev};
    for (uint32_t nr : denied) {
        jeq(nr, 0, 1);
        stmt(BPF_RET | BPF_K, Errno(EPERM));
    }
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0) return true;
    why = std::string("seccomp filter: ") + std::strerror(errno);
    return false;
}
#else
bool InstallFilter(std::string&) {
    return true; // the limits and no-new-privileges still apply
}
#endif

} // namespace

bool EnterSandbox(const TSandboxLimits& limits, std::string& why) {
    // A write past the size limit must fail as a write, so that the job ends with a reason.
    std::signal(SIGXFSZ, SIG_IGN);
    if (!Limit(RLIMIT_CORE, 0, "RLIMIT_CORE", why)) return false;
    if (!Limit(RLIMIT_NOFILE, limits.openFiles, "RLIMIT_NOFILE", why)) return false;
    if (!Limit(RLIMIT_FSIZE, limits.fileSize, "RLIMIT_FSIZE", why)) return false;
    if (!SanitizerBuild() && !Limit(RLIMIT_AS, limits.addressSpace, "RLIMIT_AS", why)) return false;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        why = std::string("no new privileges: ") + std::strerror(errno);
        return false;
    }
    return InstallFilter(why);
}

// The order matters: a parent that dies after the prctl triggers the signal, and one that died
// before it shows as a changed getppid. Checking first would miss a death between the two.
bool DieWithParent(long parentPid) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
    // The parent may have died before the signal was asked for.
    return static_cast<long>(::getppid()) == parentPid;
}

} // namespace kastrel::server::media
