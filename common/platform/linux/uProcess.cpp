/*
 * Starts programs directly, with no shell between, and checks whether a file qualifies as a
 * program. StartProgram takes the path and arguments as separate strings and reports failure by
 * its result, while StartCommandLine splits one line, searches PATH and throws.
 */
#include "common/platform/uProcess.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace kastrel {

bool StartProgram(const std::string& program, const std::vector<std::string>& args, std::string* why) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into words, which must not change until the spawn returns.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawn returns its error number, so rc is used and not errno.
    if (rc != 0 && why) *why = std::strerror(rc);
    return rc == 0;
}

// The command line split at blanks, started without a shell and not waited for; a reaper
// thread collects its exit so that no zombie stays behind.
void StartCommandLine(const std::string& commandLine) {
    std::istringstream in(commandLine);
    std::vector<std::string> args;
    // Quotes have no meaning here: play "my song" becomes the three words play, "my and song".
    for (std::string word; in >> word;) args.push_back(word);
    if (args.empty()) return;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + args[0]);
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

bool IsSafeProgramFile(const std::string& path, std::string& why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        why = "does not exist";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    // The real user id is compared, the same one that access() uses below.
    if (st.st_uid != ::getuid() && st.st_uid != 0) {
        why = "owned by another account";
        return false;
    }
    // Mode 0755 passes, while 0775 is refused for its group write bit.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "writable by other accounts";
        return false;
    }
    if (::access(path.c_str(), X_OK) != 0) {
        why = "not executable";
        return false;
    }
    return true;
}

} // namespace kastrel
