#pragma once
// Runs a program for a test without a shell: its standard input from a file (or nothing),
// its standard output and error into one file, waited for up to a bound (then killed).
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kastrel::testing {

// The exit code, 128 + signal when it died of one, -1 when it could not be started or was
// killed at the bound.
inline int RunProgram(const std::vector<std::string>& args, const std::string& inputFile,
                      const std::string& outputFile,
                      std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inputFile.empty() ? "/dev/null" : inputFile.c_str(), O_RDONLY,
                                     0);
    posix_spawn_file_actions_addopen(&fa, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    auto end = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        ::poll(nullptr, 0, 20); // the program runs; look again shortly
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True when name is an executable on PATH.
inline bool OnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "";
    std::size_t at = 0;
    while (at <= p.size()) {
        std::size_t end = p.find(':', at);
        if (end == std::string::npos) end = p.size();
        std::string candidate = p.substr(at, end - at) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

// The headless browser's command line for one page: a fresh profile, nothing fetched but the
// page, no sandbox only where it cannot run (as root).
inline std::vector<std::string> ChromiumArgs(const std::string& profile,
                                             const std::vector<std::string>& extra, const std::string& url) {
    std::vector<std::string> a = {"chromium",
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + profile};
    if (::geteuid() == 0) a.push_back("--no-sandbox");
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(url);
    return a;
}

} // namespace kastrel::testing
