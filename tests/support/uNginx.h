#pragma once
// A real nginx for a test: publishes a folder read-only (under a virtual folder name, or at
// the top) on a free loopback port, with its config, logs and temporary files in a folder of
// the test; the peer downloads are fetched from and publishing is compared with. Files go out
// as application/octet-stream. The access log line of each request is
// "<method> <uri> <range header> <status>".
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "common/uHttpClient.h"
#include "tests/support/uFreePort.h"

extern char** environ;

namespace kastrel::testing {

class TNginx {
public:
    // Publishes root as http://<host>:<port>/<virtualName>/ (any 127.x address); an empty
    // virtualName publishes it at the top. Throws when nginx does not answer within 10 s.
    TNginx(const std::filesystem::path& work, const std::filesystem::path& root,
           const std::string& virtualName, std::string host = "127.0.0.1")
        : FWork(work), FHost(std::move(host)) {
        namespace fs = std::filesystem;
        fs::create_directories(work / "tmp");
        // nginx's workers may run as another user: the folders on the way must be readable.
        std::error_code ec; // a folder that cannot be changed is left for nginx to report
        for (fs::path p = root; p.has_relative_path() && p != fs::temp_directory_path(); p = p.parent_path())
            fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add, ec);
        const std::string location = virtualName.empty() ? "/" : "/" + virtualName + "/";
        FPort = FreeLoopbackPort();
        std::ofstream conf(work / "nginx.conf");
        conf << "daemon off;\nworker_processes 1;\npid " << (work / "nginx.pid").string() << ";\n"
             << "error_log " << (work / "error.log").string() << ";\n"
             << "events { worker_connections 256; }\n"
             << "http {\n  log_format k '$request_method $uri \"$http_range\" $status';\n"
             << "  access_log " << (work / "access.log").string() << " k;\n"
             << "  client_body_temp_path " << (work / "tmp").string() << ";\n"
             << "  proxy_temp_path " << (work / "tmp").string() << ";\n"
             << "  fastcgi_temp_path " << (work / "tmp").string() << ";\n"
             << "  uwsgi_temp_path " << (work / "tmp").string() << ";\n"
             << "  scgi_temp_path " << (work / "tmp").string() << ";\n"
             << "  sendfile on; keepalive_requests 100000;\n"
             << "  default_type application/octet-stream;\n"
             << "  server {\n    listen " << FHost << ":" << FPort << ";\n"
             << "    location " << location << " { alias " << root.string() << "/; }\n  }\n}\n";
        conf.close();
        std::string confPath = (work / "nginx.conf").string(), prefix = work.string() + "/",
                    errLog = (work / "error.log").string();
        std::vector<std::string> args = {"nginx", "-p", prefix, "-c", confPath, "-e", errLog};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&FPid, "/usr/sbin/nginx", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start nginx");
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            THttpClient probe;
            std::string body;
            if (probe.Get(Url("/"), body).status != 0) return;
            int status = 0;
            if (waitpid(FPid, &status, WNOHANG) == FPid) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("nginx did not start; see " + errLog);
    }
    ~TNginx() {
        ::kill(FPid, SIGQUIT);
        int status = 0;
        waitpid(FPid, &status, 0);
    }
    int Port() const { return FPort; }
    std::string Url(const std::string& path) const {
        return "http://" + FHost + ":" + std::to_string(FPort) + path;
    }
    // The access log so far (nginx writes each line when its request ends).
    std::vector<std::string> Requests() const {
        std::vector<std::string> lines;
        std::ifstream in(FWork / "access.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    std::filesystem::path FWork;
    std::string FHost;
    int FPort = 0;
    pid_t FPid = -1;
};

} // namespace kastrel::testing
