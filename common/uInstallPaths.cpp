/*
 * Splits a program's files between its own program folder and, for an installed program, a shared
 * folder of defaults. The path of the running executable decides whether there is an install, and
 * that answer steers both the choice of program folder and the fallback lookups. The only state
 * that changes is the folder override behind gExeDirMutex, so SetExeDir has to run before callers
 * build paths from GetExeDir.
 */
#include "common/uInstallPaths.h"

#include <filesystem>
#include <mutex>

#include "common/platform/uAccountFolder.h"
#include "common/platform/uPath.h"
#include "common/platform/uSystem.h"
#include "common/uLog.h"

namespace kastrel {

namespace fs = std::filesystem;

namespace {
std::mutex gExeDirMutex;
// Empty means no override; GetExeDir then works the folder out at each call.
std::string gExeDir;

std::string WithSlash(std::string dir) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}
} // namespace

std::string GetExePath() {
    return ExecutablePath();
}

std::string GetExeDir() {
    std::lock_guard<std::mutex> lk(gExeDirMutex);
    std::string dir = gExeDir;
    if (dir.empty()) {
        // An installed program keeps its files in the account's folder, not in <prefix>/bin.
        if (!InstallDataDir().empty()) {
            dir = AccountProgramFolder();
            std::error_code ec;
            std::filesystem::create_directories(PathOf(dir), ec);
        } else {
            dir = Utf8Of(PathOf(GetExePath()).parent_path());
        }
    }
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

void SetExeDir(const std::string& dir) {
    std::lock_guard<std::mutex> lk(gExeDirMutex);
    // Made absolute now, so a later change of working directory does not move the program folder.
    gExeDir = dir.empty() ? dir : Utf8Of(std::filesystem::absolute(PathOf(dir)));
}

std::string GetExeBaseName() {
    std::string name = Utf8Of(PathOf(GetExePath()).filename());
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) return name;
    // Each occurrence of the last extension goes: "tool.exe.exe" gives "tool", "my.app.exe" gives
    // "my.app". ext holds at least the dot, so every pass shortens the name and the loop ends.
    std::string ext = name.substr(dot);
    for (size_t pos; (pos = name.find(ext)) != std::string::npos;) name.erase(pos, ext.size());
    return name;
}

std::string InstallDataDirFor(const std::string& exePath) {
    std::error_code ec;
    fs::path exe = fs::canonical(PathOf(exePath), ec);
    if (ec) return {};
    // /opt/k/bin/prog gives /opt/k/share/kastrel/.
    fs::path share = exe.parent_path().parent_path() / "share" / "kastrel";
    if (exe.parent_path().filename() != "bin" || !fs::is_directory(share, ec)) return {};
    return WithSlash(Utf8Of(share));
}

std::string InstallDataDir() {
    static const std::string dir = InstallDataDirFor(GetExePath()); // the executable does not move
    return dir;
}

std::string FindProgramFileIn(const std::string& programFolder, const std::string& installDataDir,
                              const std::string& name) {
    std::error_code ec;
    std::string own = programFolder + name;
    if (fs::exists(PathOf(own), ec) || installDataDir.empty()) return own;
    std::string shared = installDataDir + name;
    return fs::exists(PathOf(shared), ec) ? shared : own;
}

std::string FindProgramFile(const std::string& name) {
    return FindProgramFileIn(GetExeDir(), InstallDataDir(), name);
}

bool SeedIniFrom(const std::string& iniPath, const std::string& installDataDir) {
    std::error_code ec;
    const fs::path ini = PathOf(iniPath);
    // symlink_status looks at the link itself, so an ini that is a dangling link counts as present
    // and is left alone.
    if (installDataDir.empty() || fs::exists(fs::symlink_status(ini, ec))) return false;
    fs::path def = PathOf(installDataDir) / ini.filename();
    if (!fs::is_regular_file(def, ec)) return false;
    // An error here is not tested: copy_file then fails too, and its message is the one logged.
    fs::create_directories(ini.parent_path(), ec);
    if (!fs::copy_file(def, ini, fs::copy_options::skip_existing, ec) || ec) {
        WriteLog("Cannot copy the default " + Utf8Of(def) + " to " + iniPath + " (" + ec.message() + ")");
        return false;
    }
    return true;
}

bool SeedIniFromInstall(const std::string& iniPath) {
    return SeedIniFrom(iniPath, InstallDataDir());
}

} // namespace kastrel
