// The helper's sandbox, entered in a child of the test: threads and files still work, the
// network, new processes and writes past the size limit do not.
#include "server/media/uSandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kastrel::server::media;

namespace {

// Runs check in a forked child inside the sandbox; the child's exit code names the first
// failed expectation (0: all held).
int InSandbox(int (*check)(const std::string& folder), const std::string& folder) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        TSandboxLimits limits;
        limits.fileSize = 4096;
        std::string why;
        if (!EnterSandbox(limits, why)) ::_exit(100);
        ::_exit(check(folder));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

int Checks(const std::string& folder) {
    if (::socket(AF_INET, SOCK_STREAM, 0) >= 0 || errno != EPERM) return 1;
    if (::socket(AF_UNIX, SOCK_STREAM, 0) >= 0 || errno != EPERM) return 2;
    if (::fork() >= 0 || errno != EPERM) return 3;
    clone_args args{};
    if (::syscall(SYS_clone3, &args, sizeof args) >= 0 || errno != ENOSYS) return 4;
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    if (::execv("/bin/true", argv) >= 0 || errno != EPERM) return 5;
    bool ran = false;
    std::thread([&] { ran = true; }).join(); // threads still start, through the clone fallback
    if (!ran) return 6;
    const int fd = ::open((folder + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 7;
    char block[4096] = {};
    if (::write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) return 8;
    if (::write(fd, block, 1) >= 0 || errno != EFBIG) return 9; // past the limit: an error, not a signal
    ::close(fd);
    return 0;
}

} // namespace

TEST(MediaSandbox, TakesNetworkAndProcessesButLeavesThreadsAndFiles) {
    char templ[] = "/tmp/kastrel-sandbox-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const std::string folder = templ;
    EXPECT_EQ(InSandbox(&Checks, folder), 0);
    ::unlink((folder + "/out").c_str());
    ::rmdir(folder.c_str());
}
