// The tray program started twice with one machine dir: the second start brings the running
// one's window forward (and says "Kastrel Receptra Running").
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

#include "tests/support/uFreePort.h"
#include "tests/support/uQtWait.h"
#include "tests/support/uTempDir.h"

// Starts the real program twice as child processes and judges them from outside: a socket file
// shows that the first is up, a log line that the second reached it. The children inherit the
// environment, so KASTREL_MACHINE_DIR is set before the first Start. Results are kept in flags and
// checked only after both children have been killed.
extern char** environ;

namespace fs = std::filesystem;

namespace {

pid_t Start(const fs::path& home) {
    const std::string h = home.string();
    const char* argv[] = {RECEPTRA_PATH, "--home", h.c_str(), nullptr};
    pid_t pid = -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both starts write to the same stderr.txt; O_APPEND keeps the second from overwriting the
    // first one's output.
    posix_spawn_file_actions_addopen(&fa, 2, (home / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    EXPECT_EQ(posix_spawn(&pid, RECEPTRA_PATH, &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void Kill(pid_t pid) {
    // For kill, 0 means the caller's own process group and -1 every process it may signal. The
    // second pid is still -1 when the first start never came up.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::string Logs(const fs::path& home) {
    std::string all;
    std::error_code ec;
    // With ec a Log folder that does not exist yet gives an empty loop instead of an exception, so
    // the function can be polled early.
    for (const auto& e : fs::directory_iterator(home / "Log", ec)) {
        std::ifstream in(e.path());
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

} // namespace

TEST(ReceptraSecondStart, BringsTheRunningWindowForward) {
    const fs::path home = kastrel::testing::TempDir("receptra-second");
    fs::create_directories(home / "machine");
    ::setenv("KASTREL_MACHINE_DIR", (home / "machine").c_str(), 1);
    std::ofstream(home / "Receptra.ini") << "[Upload]\nPort=" << kastrel::testing::FreeLoopbackPort()
                                         << "\n[HttpServer]\nPort=" << kastrel::testing::FreeLoopbackPort()
                                         << "\n[Storage]\nRoot=" << (home / "storage").string() << "\n";
    const pid_t first = Start(home);
    const bool listening = kastrel::testing::WaitForEvents(
        [&] { return fs::exists(home / "machine" / "Kastrel Receptra.sock"); }, 15000);
    pid_t second = -1;
    // Started before the socket exists, the second program would find no running one to call.
    if (listening) second = Start(home);
    const bool forward =
        listening &&
        kastrel::testing::WaitForEvents(
            [&] { return Logs(home).find("Second start: window brought forward") != std::string::npos; },
            15000);
    Kill(second); // it waits on its message box
    Kill(first);
    EXPECT_TRUE(listening);
    EXPECT_TRUE(forward) << Logs(home);
    fs::remove_all(home);
}
