/*
 * Starts cms-sim as a child process, learns its port through a pipe, and turns its record file
 * back into request structures. The constructor returns only once the port is known, so the other
 * methods can rely on a child that has reported in. Settings travel over HTTP to the control page,
 * while requests are read from the file that the child writes. Those control calls are recorded
 * too, and are filtered out on reading. The object owns the child and ends it in the destructor.
 */
#include "tests/tools/cms-sim/uCmsSimProcess.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/uConfig.h"
#include "common/uParams.h"

extern char** environ;

namespace kastrel::testing {

namespace {

// The value of "key":"..." in one line of cms-sim's own JSON format.
std::string JsonField(const std::string& line, const std::string& key) {
    // The quotes and colon are part of the search, so a key matches only as a whole name with a
    // string value. A missing key gives an empty string.
    const std::string tag = "\"" + key + "\":\"";
    size_t p = line.find(tag);
    if (p == std::string::npos) return "";
    std::string out;
    for (size_t i = p + tag.size(); i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') break;
        // An escape takes the next character with it, so an escaped quote does not end the value.
        if (c == '\\' && i + 1 < line.size()) {
            char n = line[++i];
            if (n == 'n')
                out += '\n';
            else if (n == 'r')
                out += '\r';
            else if (n == 't')
                out += '\t';
            else if (n == 'u' && i + 4 < line.size()) {
                out += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
                i += 4;
            } else
                out += n;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

std::string CmsSimPath() {
    return KASTREL_CMS_SIM_PATH;
}

TCmsSimProcess::TCmsSimProcess(const std::string& folder, const std::vector<std::string>& extraArgs) {
    std::filesystem::create_directories(folder);
    FRecordFile = folder + "/cms-requests.jsonl";
    // Port 0 lets the system choose a free port, so tests can run side by side; the child prints
    // which one it got.
    std::vector<std::string> args = {CmsSimPath(), "--port", "0", "--record", FRecordFile};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // The host is also needed here, as Set builds its address from it.
    for (size_t i = 0; i + 1 < extraArgs.size(); ++i)
        if (extraArgs[i] == "--host") FHost = extraArgs[i + 1];
    // The pointers lead into args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go, or read would never see the end of the pipe if
    // the child exits early.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start " + CmsSimPath());
    }
    FPid = pid;
    std::string line;
    pollfd pfd{fds[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
        // The 10 s bound applies to each wait for more output, not to the whole loop.
        if (poll(&pfd, 1, 10000) <= 0) break;
        char buf[64];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    // An empty or non-numeric line makes stoi throw; it becomes port 0 and takes the same failure
    // path below.
    try {
        FPort = std::stoi(line);
    } catch (const std::exception&) {
        FPort = 0;
    }
    if (FPort <= 0) {
        // The destructor does not run when a constructor throws, so the child is ended and reaped
        // here.
        kill(FPid, SIGTERM);
        waitpid(FPid, nullptr, 0);
        throw std::runtime_error("cms-sim did not report its port (got \"" + line + "\")");
    }
}

TCmsSimProcess::~TCmsSimProcess() {
    if (FPid > 0) {
        kill(FPid, SIGTERM);
        waitpid(FPid, nullptr, 0);
    }
}

void TCmsSimProcess::Set(const std::string& name, const std::string& value) const {
    std::string url = "http://" + FHost + ":" + std::to_string(FPort) + "/_control/set?" + name + "=";
    // Percent-encode the value so that paths and blanks survive the query.
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            url += static_cast<char>(c);
        } else {
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            url += b;
        }
    }
    if (HttpGet(url) != "ok\n") throw std::runtime_error("cms-sim refused setting " + name + "=" + value);
}

std::vector<TRecordedRequest> TCmsSimProcess::Requests() const {
    std::vector<TRecordedRequest> out;
    // Opened anew on each call, so the result covers what has been recorded up to now; without a
    // file it is empty.
    std::ifstream in(FRecordFile);
    for (std::string line; std::getline(in, line);) {
        TRecordedRequest r{JsonField(line, "method"), JsonField(line, "path"), JsonField(line, "query")};
        if (r.path.rfind("/_control/", 0) == 0) continue;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<TRecordedRequest> TCmsSimProcess::RequestsFor(const std::string& page) const {
    std::vector<TRecordedRequest> out;
    for (auto& r : Requests()) {
        // The length check comes first, since the pointer would otherwise start before the path
        // when the page name is longer.
        if (r.path.size() >= page.size() &&
            strcasecmp(r.path.c_str() + r.path.size() - page.size(), page.c_str()) == 0)
            out.push_back(r);
    }
    return out;
}

} // namespace kastrel::testing
