/*
 * Starts a helper program with pipes on its standard input and output, and owns its pid and the
 * parent's pipe ends until it is reaped. Start builds the pipes and has TSpawner's single thread
 * do the spawn while the caller waits. Kill only sends the signal; Reap collects the exit status
 * and remembers it. FLock keeps these two from working on the pid at the same time.
 */
#include "server/media/uMediaProcess.h"

#include "common/uInstallPaths.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kastrel::server::media {

namespace {

// The parent-death signal a helper asks for fires when the thread that started it ends, not
// the process: every helper is started from this one thread, which lives as long as the
// process, so that no ending request thread takes a running conversion with it.
class TSpawner {
public:
    static TSpawner& Get() {
        static TSpawner* spawner = new TSpawner; // never ends, like the thread it runs
        return *spawner;
    }
    // Blocks until the work is done, which is why the queued lambda may hold references to the
    // caller's locals. Calling it from the spawner thread itself would wait forever, and work must
    // not throw, as nothing in Loop catches it.
    void Run(const std::function<void()>& work) {
        std::promise<void> done;
        {
            std::lock_guard lk(FLock);
            FQueue.push_back([&] {
                work();
                done.set_value();
            });
        }
        FChanged.notify_one();
        done.get_future().wait();
    }

private:
    TSpawner() {
        std::thread([this] { Loop(); }).detach();
    }
    void Loop() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lk(FLock);
                FChanged.wait(lk, [&] { return !FQueue.empty(); });
                // Moved out so that the work runs without the lock and others can queue meanwhile.
                // Work runs one piece at a time, in queue order.
                work = std::move(FQueue.front());
                FQueue.pop_front();
            }
            work();
        }
    }
    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<std::function<void()>> FQueue;
};

} // namespace

std::unique_ptr<TMediaProcess> TMediaProcess::Start(const std::string& helper,
                                                    const std::vector<std::string>& args, std::string& why) {
    // A helper that died must end a write with EPIPE, not end receptrad.
    static std::once_flag pipeSignal;
    std::call_once(pipeSignal, [] {
        struct sigaction old {};
        // Only the default action is replaced; a handler the program has set stays in place.
        if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            std::signal(SIGPIPE, SIG_IGN);
    });
    // Index 0 is the read end and 1 the write end. O_CLOEXEC keeps these ends out of other
    // programs started meanwhile, where a stray copy of a write end would hide the end of the
    // stream. The dup2 copies in the child do not carry the flag and stay open.
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        ::close(toChild[0]);
        ::close(toChild[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], STDOUT_FILENO);
    // Nothing else of receptrad's: no listening socket may outlive it in a helper.
    posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
    std::vector<char*> argv;
    // These pointers lead into helper and args, which stay valid because Run returns only after
    // the spawn.
    argv.push_back(const_cast<char*>(helper.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = 0;
    TSpawner::Get().Run(
        [&] { rc = ::posix_spawn(&pid, helper.c_str(), &fa, nullptr, argv.data(), environ); });
    // The child has its own copies by now. If the parent kept fromChild[1] open, reading would
    // never report that the helper ended.
    posix_spawn_file_actions_destroy(&fa);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // posix_spawn returns its error number, so the text comes from rc and not from errno.
    if (rc != 0) {
        why = "cannot start " + helper + ": " + std::strerror(rc);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        return nullptr;
    }
    ::fcntl(fromChild[0], F_SETFL, ::fcntl(fromChild[0], F_GETFL) | O_NONBLOCK);
    return std::unique_ptr<TMediaProcess>(new TMediaProcess(pid, toChild[1], fromChild[0]));
}

// Closing FIn gives the helper the end of its input. It gets no time to react: if it has not ended
// yet, it is killed, and the waiting Reap then leaves no zombie.
TMediaProcess::~TMediaProcess() {
    ::close(FIn);
    std::string how;
    if (!Reap(how, false)) {
        Kill();
        Reap(how, true);
    }
    ::close(FOut.Fd());
}

void TMediaProcess::Kill() {
    std::lock_guard lk(FLock);
    // Once reaped, the pid may belong to another process, so no signal may go to it.
    if (!FReaped) ::kill(FPid, SIGKILL);
}

// Tells whether Reap has collected the helper; one that has ended but was not reaped yet still
// gives false.
bool TMediaProcess::Ended() const {
    std::lock_guard lk(FLock);
    return FReaped;
}

// The first success stores the outcome in FHow, and later calls return the same text. With wait
// set it holds FLock while blocked, so a Kill meant to end that wait has to come before it.
bool TMediaProcess::Reap(std::string& how, bool wait) {
    std::lock_guard lk(FLock);
    if (!FReaped) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(FPid, &status, wait ? 0 : WNOHANG);
        } while (r < 0 && errno == EINTR);
        // Zero comes only from WNOHANG and means the helper still runs.
        if (r == 0) return false;
        // Set even when waitpid fails, so that Kill leaves a pid alone that is no longer known to
        // be ours.
        FReaped = true;
        if (r < 0)
            FHow = std::string("lost: ") + std::strerror(errno);
        else if (WIFEXITED(status))
            FHow = "exit " + std::to_string(WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            FHow = "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
        else
            FHow = "ended";
    }
    how = FHow;
    return true;
}

std::string FindMediaHelper() {
    std::error_code ec;
    const std::filesystem::path helper = std::filesystem::path(GetExePath()).parent_path() / "kastrel-media";
    // With ec given, a failing lookup counts as no helper instead of throwing.
    return std::filesystem::is_regular_file(helper, ec) ? helper.string() : std::string();
}

} // namespace kastrel::server::media
