#include "client/intake/uUrlProtocol.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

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

std::string EnvOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

std::string HomeDir() {
    return EnvOr("HOME", "");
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
    return EnvOr("XDG_DATA_HOME", HomeDir() + "/.local/share") + "/applications";
}

std::string MimeAppsListPath() {
    return EnvOr("XDG_CONFIG_HOME", HomeDir() + "/.config") + "/mimeapps.list";
}

namespace {

// The program a desktop entry starts: TryExec, else the first word of Exec (quotes and the
// string escapes undone). Empty when the entry names none.
std::string EntryProgram(const std::string& entryText) {
    std::istringstream in(entryText);
    std::string line, exec, tryExec;
    bool main = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            main = line == "[Desktop Entry]";
            continue;
        }
        if (!main) continue;
        if (line.rfind("TryExec=", 0) == 0 && tryExec.empty()) tryExec = line.substr(8);
        if (line.rfind("Exec=", 0) == 0 && exec.empty()) exec = line.substr(5);
    }
    if (!tryExec.empty()) return tryExec;
    // The string escapes first, then the Exec quoting (a backslash inside quotes).
    std::string unescaped;
    for (size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size()) {
            char next = exec[++i];
            unescaped += next == 's'   ? ' '
                         : next == 'n' ? '\n'
                         : next == 't' ? '\t'
                         : next == 'r' ? '\r'
                                       : next;
        } else {
            unescaped += exec[i];
        }
    }
    std::string program;
    bool quoted = false;
    for (size_t i = 0; i < unescaped.size(); ++i) {
        char c = unescaped[i];
        if (quoted && c == '\\' && i + 1 < unescaped.size()) {
            program += unescaped[++i];
        } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
            program += unescaped[++i];
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            break;
        } else {
            program += c;
        }
    }
    return program;
}

bool ProgramExists(const std::string& program) {
    if (program.empty()) return false;
    if (program.find('/') == std::string::npos) return FindInPath(program);
    return ::access(program.c_str(), X_OK) == 0;
}

// The entry a desktop id names, in the folders desktops search; empty when there is none.
std::string FindEntry(const std::string& id) {
    std::vector<std::string> folders{UrlProtocolFolder()};
    std::string dirs = EnvOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');)
        if (!dir.empty()) folders.push_back(dir + "/applications");
    for (const auto& folder : folders) {
        std::string path = folder + "/" + id;
        if (std::filesystem::is_regular_file(path)) return path;
    }
    return "";
}

// Why a handler is stale, or empty when it is usable.
std::string StaleReason(const std::string& id) {
    std::string entry = FindEntry(id);
    if (entry.empty()) return "its entry " + id + " is gone";
    std::string program = EntryProgram(ReadFile(entry));
    if (!ProgramExists(program)) return entry + " names " + program + ", which is gone";
    return "";
}

void RemoveStaleEntry() {
    std::string path = UrlProtocolFolder() + "/" + URL_PROTOCOL_DESKTOP_FILE;
    if (!std::filesystem::is_regular_file(path)) return;
    std::string program = EntryProgram(ReadFile(path));
    if (ProgramExists(program)) return;
    std::filesystem::remove(path);
    WriteLog("Stale htapp handler removed: " + path + " named " + program + ", which is gone");
}

// ownEntry: the id of an entry just written, which is not judged.
void RemoveStaleMimeAppsLines(const std::string& ownEntry) {
    std::string path = MimeAppsListPath();
    if (!std::filesystem::is_regular_file(path)) return;
    const std::string key = "x-scheme-handler/htapp=";
    std::istringstream in(ReadFile(path));
    std::string out, line, section;
    bool changed = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') section = line;
        // [Removed Associations] lists handlers not to use: nothing there is started.
        bool handlers = section == "[Default Applications]" || section == "[Added Associations]";
        if (handlers && line.rfind(key, 0) == 0) {
            std::string kept;
            std::istringstream ids(line.substr(key.size()));
            for (std::string id; std::getline(ids, id, ';');) {
                if (id.empty()) continue;
                std::string why = id == ownEntry ? "" : StaleReason(id);
                if (why.empty()) {
                    kept += id + ";";
                } else {
                    WriteLog("Stale htapp handler removed from " + path + ": " + why);
                    changed = true;
                }
            }
            if (kept.empty()) continue;
            line = key + kept;
        }
        out += line + "\n";
    }
    if (changed) WriteFileAtomic(path, out);
}

} // namespace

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
    // Each step on its own: an unreadable mimeapps.list keeps neither the entry stale nor the
    // handler unwritten.
    try {
        RemoveStaleEntry();
    } catch (const std::exception& e) {
        WriteLog(std::string("Stale htapp handler not removed: ") + e.what());
    }
    bool written = false;
    try {
        std::string folder = UrlProtocolFolder();
        std::filesystem::create_directories(folder);
        WriteFileAtomic(folder + "/" + URL_PROTOCOL_DESKTOP_FILE, UrlProtocolEntry(programPath, home));
        written = true;
    } catch (const std::exception& e) {
        DebugTrace(std::string("htapp registration: ") + e.what());
    }
    try {
        RemoveStaleMimeAppsLines(written ? URL_PROTOCOL_DESKTOP_FILE : "");
    } catch (const std::exception& e) {
        WriteLog(std::string("Stale htapp handlers in mimeapps.list not removed: ") + e.what());
    }
    if (!written || (setDefaultHandler && !SetDefaultHandler())) {
        WriteLog("Add Upload Custom Agreement Fail");
        if (written) DebugTrace("htapp registration: xdg-mime default failed");
        return false;
    }
    WriteLog("Add Upload Custom Agreement Succeed");
    return true;
}

} // namespace kastrel::client
