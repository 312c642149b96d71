#include "client/intake/uUrlProtocol.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/uFileUtil.h"
#include "common/uLog.h"

extern char** environ;

namespace kastrel::client {

namespace {

// Exec quoting of desktop entries: the path in double quotes, with ", `, $ and \ escaped.
std::string QuoteExec(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%'; // field codes are escaped by doubling
        out += c;
    }
    // In a desktop file a backslash itself is escaped once more by the string rules.
    std::string escaped;
    for (char c : out + "\"") {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

bool FindInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

bool SetDefaultHandler() {
    if (!FindInPath("xdg-mime")) return true; // nothing to tell: desktops read the entry itself
    std::string tool = "xdg-mime";
    std::string verb = "default";
    std::string file = URL_PROTOCOL_DESKTOP_FILE;
    std::string mime = "x-scheme-handler/htapp";
    char* argv[] = {tool.data(), verb.data(), file.data(), mime.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-mime", nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

std::string UrlProtocolFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data) return std::string(data) + "/applications";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/share/applications";
}

namespace {
// A desktop entry's string value: backslash and line ends escaped.
std::string DesktopString(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}
} // namespace

std::string UrlProtocolEntry(const std::string& programPath, const std::string& home) {
    std::string options = home.empty() ? "" : " --home " + QuoteExec(home);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kastrel Upload 自定义协议\n"
           "Exec=" +
           QuoteExec(programPath) + options +
           " %u\n"
           "NoDisplay=true\n"
           // Desktops and xdg-open pass over an entry whose program is gone (a removed
           // package), until the next start of Dispatra writes it anew.
           "TryExec=" +
           DesktopString(programPath) +
           "\n"
           "Terminal=false\n"
           "MimeType=x-scheme-handler/htapp;\n";
}

bool RegisterUrlProtocol(const std::string& programPath, const std::string& home, bool setDefaultHandler) {
    try {
        std::string folder = UrlProtocolFolder();
        std::filesystem::create_directories(folder);
        WriteFileAtomic(folder + "/" + URL_PROTOCOL_DESKTOP_FILE, UrlProtocolEntry(programPath, home));
        if (setDefaultHandler && !SetDefaultHandler()) throw std::runtime_error("xdg-mime default failed");
    } catch (const std::exception& e) {
        WriteLog("Add Upload Custom Agreement Fail");
        DebugTrace(std::string("htapp registration: ") + e.what());
        return false;
    }
    WriteLog("Add Upload Custom Agreement Succeed");
    return true;
}

} // namespace kastrel::client
