#pragma once
// What the media helper does to itself before it touches a file from outside: resource
// limits that fit the job, no new privileges, and a system-call filter that takes away the
// network and new processes while leaving threads and files.
#include <cstdint>
#include <string>

namespace kastrel::server::media {

struct TSandboxLimits {
    uint64_t openFiles = 64;            // RLIMIT_NOFILE
    uint64_t fileSize = 64ull << 20;    // RLIMIT_FSIZE: the largest file it may write
    uint64_t addressSpace = 2ull << 30; // RLIMIT_AS; not set in sanitizer builds
};

// Whether this build runs under a sanitizer, whose shadow memory an address-space limit
// would break.
bool SanitizerBuild();

// Applies the limits (a write past fileSize then fails with EFBIG instead of killing the
// process), forbids new privileges and, on x86-64, installs the filter:
//   clone3 -> ENOSYS (glibc falls back to clone), clone only with CLONE_THREAD,
//   fork, vfork, execve, execveat, socket, socketpair, connect, bind, listen, accept,
//   accept4, ptrace, process_vm_readv/writev -> EPERM; everything else allowed (openat
//   stays: the index pass reopens the output).
// false with why set when a step failed; the caller must then not go on.
bool EnterSandbox(const TSandboxLimits& limits, std::string& why);

// The parent-death signal: the helper dies with receptrad. parentPid is receptrad's pid as
// it passed it; false when the parent is already gone.
bool DieWithParent(long parentPid);

} // namespace kastrel::server::media
