/*
 * Constructing the object writes a configuration into the work folder and spawns nginx as a child
 * process; destroying it signals that child and waits for it to end. The port is drawn first
 * because the configuration must name it. The constructor does not wait for nginx to listen, so a
 * caller checks Started() and then retries its first connection to Port().
 */
#pragma once
// nginx serving a folder on 127.0.0.1 and a free port, as the real peer that publishing is
// compared with; stopped by the destructor.
#include "tests/support/uFreePort.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kastrel::testkit {

class TNginx {
public:
    // work: a folder of nginx's own (configuration, pid, temporaries).
    TNginx(const std::filesystem::path& root, const std::filesystem::path& work)
        : FPort(kastrel::testing::FreeLoopbackPort()) {
        namespace fs = std::filesystem;
        fs::create_directories(work);
        // nginx's workers may run as another user: the folders on the way must be readable.
        for (fs::path p = root; p.has_relative_path() && p != fs::temp_directory_path(); p = p.parent_path())
            fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
        std::string w = work.string();
        // The stream is a temporary, so the file is flushed and closed before nginx is spawned to
        // read it. "daemon off" keeps nginx as the direct child, so FPid stays the process to
        // signal and wait for.
        std::ofstream(work / "nginx.conf")
            << "worker_processes 1;\ndaemon off;\npid " << w << "/nginx.pid;\n"
            << "error_log " << w << "/error.log;\nevents { worker_connections 64; }\n"
            << "http {\n  access_log off;\n  sendfile on;\n"
            << "  client_body_temp_path " << w << "/body;\n"
            << "  proxy_temp_path " << w << "/proxy;\n"
            << "  fastcgi_temp_path " << w << "/fastcgi;\n"
            << "  uwsgi_temp_path " << w << "/uwsgi;\n"
            << "  scgi_temp_path " << w << "/scgi;\n"
            << "  default_type application/octet-stream;\n"
            << "  server { listen 127.0.0.1:" << FPort << "; root " << root.string() << "; }\n}\n";
        std::string conf = (work / "nginx.conf").string();
        // Without a slash in the name, posix_spawnp searches PATH.
        const char* nginx = ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
        const char* argv[] = {nginx, "-p", w.c_str(), "-c", conf.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string err = w + "/stderr";
        // Only the child's descriptor 2 is redirected.
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawnp(&FPid, nginx, &fa, nullptr, const_cast<char**>(argv), environ) != 0) FPid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~TNginx() {
        // With -1, kill would signal every process this user may signal.
        if (FPid > 0) {
            ::kill(FPid, SIGQUIT);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    // A copy would stop and wait for the same child twice.
    TNginx(const TNginx&) = delete;
    TNginx& operator=(const TNginx&) = delete;

    // True once the spawn succeeded, even if nginx exits later.
    bool Started() const { return FPid > 0; }
    int Port() const { return FPort; }

private:
    int FPort;
    pid_t FPid = -1;
};

} // namespace kastrel::testkit
