/*
 * Runs receptrad as a child process for as long as one object lives. The constructor writes
 * Receptra.ini into the home folder, spawns the program on that folder and returns once the upload
 * port accepts a connection; the HTTP port is not waited for. FPid carries ownership to the
 * destructor: above 0 there is a child to stop and reap, -1 means none.
 */
#include "tests/e2e/uReceptraProcess.h"
#include "tests/support/uFreePort.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kastrel::testing {

int FreePort() {
    return kastrel::testing::FreeLoopbackPort();
}

// Uses a new socket for each try and checks the deadline only between tries, so a boundMs of 0
// gives false without trying.
bool WaitForListener(const std::string& host, int port, int boundMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (std::chrono::steady_clock::now() < end) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        poll(nullptr, 0, 10); // the server is starting; look again shortly
    }
    return false;
}

TReceptraProcess::TReceptraProcess(const std::string& home, const std::string& storageRoot, int uploadPort,
                                   int kbps, const std::string& extraIni) {
    std::filesystem::create_directories(home);
    // A port drawn as free can still be taken by another test before receptrad binds it:
    // then receptrad is stopped and started again on fresh ports.
    for (int attempt = 0; attempt < 5; ++attempt) {
        FUploadPort = uploadPort ? uploadPort : FreePort();
        FHttpPort = FreePort();
        {
            // The inner block closes the stream, so the settings are on disk before receptrad
            // starts.
            std::ofstream ini(home + "/Receptra.ini");
            ini << "[Upload]\nPort=" << FUploadPort << "\nKbps=" << kbps
                << "\n[HttpServer]\nPort=" << FHttpPort << "\n[Storage]\nRoot=" << storageRoot << "\n"
                << extraIni;
        }
        std::vector<std::string> args = {KASTREL_RECEPTRAD_PATH, "--home", home};
        std::vector<char*> argv;
        // These pointers go into the strings of args, which must stay unchanged until the spawn.
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error(std::string("cannot start ") + KASTREL_RECEPTRAD_PATH);
        FPid = pid;
        if (WaitForListener("127.0.0.1", FUploadPort, 10000)) return;
        // A throwing constructor gets no destructor call, so the child is stopped and reaped here.
        kill(FPid, SIGTERM);
        waitpid(FPid, nullptr, 0);
        FPid = -1;
        // A port the caller chose is tried once, since another would not serve them.
        if (uploadPort) break;
    }
    throw std::runtime_error("receptrad does not listen on port " + std::to_string(FUploadPort));
}

TReceptraProcess::~TReceptraProcess() {
    if (FPid > 0) {
        kill(FPid, SIGTERM);
        waitpid(FPid, nullptr, 0);
    }
}

} // namespace kastrel::testing
