/*
 * Turns named text values into fields of TCmsSimSettings. The command line, an ini file and the
 * running control page all end in ApplySetting, so names and checks are the same for each.
 * ParseOptions walks the arguments from left to right and hands a config file to LoadSettingsFile,
 * which looks up the names of SETTING_NAMES one by one. A setting that is refused comes back as
 * false with a reason in error, and the caller stops there.
 */
#include "tools/cms-sim/uCmsSimSettings.h"

#include <filesystem>
#include <stdexcept>

#include "common/uIniFile.h"

namespace kastrel::cmssim {

namespace {

// LoadSettingsFile reads just these keys, in this order. A setting added to ApplySetting needs its
// name here too, or an ini line for it goes unnoticed.
const char* const SETTING_NAMES[] = {
    "host",           "port",         "record",  "geturl-mode",       "getpath-page",  "writedb-page",
    "absolute-urls",  "getpath-mode", "virpath", "virname",           "serverip",      "writedb-mode",
    "writedb-answer", "stall-ms",     "route",   "coursefolder-mode", "course-folder", "courselist-mode",
    "course-list"};

bool ParseInt(const std::string& v, int& out) {
    try {
        size_t used = 0;
        out = std::stoi(v, &used);
        // stoi stops at the first character that is no digit, so the whole text must have been
        // used: "80x" uses 2 of 3 characters and is refused. Empty text and numbers too large for
        // int throw.
        return used == v.size();
    } catch (const std::exception&) {
        return false;
    }
}

// "R1=10.0.0.5,R2=10.0.0.6"; an empty text clears the routes.
bool ParseRoutes(const std::string& v, std::map<std::string, std::string>& out) {
    // Filled apart and moved at the end, so a bad item leaves the old routes in place.
    std::map<std::string, std::string> routes;
    size_t pos = 0;
    while (pos < v.size()) {
        // For "R1=a,R2=b" the first item ends at 4 and the next starts at 5; its end is the size,
        // 9, so pos becomes 10 and the loop stops.
        size_t end = v.find(',', pos);
        if (end == std::string::npos) end = v.size();
        const std::string item = v.substr(pos, end - pos);
        const size_t eq = item.find('=');
        // An item needs text on both sides of '='. An empty item between two commas is refused,
        // while one trailing comma passes because pos has then reached the size.
        if (eq == std::string::npos || eq == 0 || eq + 1 == item.size()) return false;
        routes[item.substr(0, eq)] = item.substr(eq + 1);
        pos = end + 1;
    }
    out = std::move(routes);
    return true;
}

} // namespace

bool ParsePageMode(const std::string& t, TPageMode& mode) {
    if (t == "ok")
        mode = TPageMode::Ok;
    else if (t == "refuse")
        mode = TPageMode::Refuse;
    else if (t == "garbage")
        mode = TPageMode::Garbage;
    else if (t == "stall")
        mode = TPageMode::Stall;
    else
        return false;
    return true;
}

bool ApplySetting(TCmsSimSettings& s, const std::string& n, const std::string& v, std::string& error) {
    bool ok = true;
    if (n == "host")
        s.host = v;
    else if (n == "port")
        ok = ParseInt(v, s.port) && s.port >= 0 && s.port <= 65535;
    else if (n == "record")
        s.recordFile = v;
    else if (n == "geturl-mode")
        ok = ParsePageMode(v, s.getUrlMode);
    else if (n == "getpath-page")
        s.getPathPage = v;
    else if (n == "writedb-page")
        s.writeDatabasePage = v;
    else if (n == "absolute-urls")
        s.absoluteUrls = v == "1" || v == "true";
    else if (n == "getpath-mode")
        ok = ParsePageMode(v, s.getPathMode);
    else if (n == "virpath")
        s.virpath = v;
    else if (n == "virname")
        s.virname = v;
    else if (n == "serverip")
        s.serverIp = v;
    else if (n == "route")
        ok = ParseRoutes(v, s.routes);
    else if (n == "writedb-mode")
        ok = ParsePageMode(v, s.writeDatabaseMode);
    else if (n == "writedb-answer")
        s.writeDatabaseAnswer = v;
    else if (n == "stall-ms")
        ok = ParseInt(v, s.stallMs) && s.stallMs >= 0;
    else if (n == "coursefolder-mode")
        ok = ParsePageMode(v, s.courseFolderMode);
    else if (n == "course-folder")
        s.courseFolder = v;
    else if (n == "courselist-mode")
        ok = ParsePageMode(v, s.courseListMode);
    else if (n == "course-list")
        s.courseList = v;
    else {
        error = "unknown setting \"" + n + "\"";
        return false;
    }
    if (!ok) error = "bad value \"" + v + "\" for setting \"" + n + "\"";
    return ok;
}

bool LoadSettingsFile(TCmsSimSettings& s, const std::string& path, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = "cannot read settings file " + path;
        return false;
    }
    TIniFile ini(path);
    // Tells an absent key from one that is present but empty, which clears a text setting.
    const std::string unset = "\x01";
    for (const char* name : SETTING_NAMES) {
        const std::string v = ini.ReadString("CmsSim", name, unset);
        if (v != unset && !ApplySetting(s, name, v, error)) {
            error = path + ": " + error;
            return false;
        }
    }
    return true;
}

bool ParseOptions(TCmsSimSettings& s, int argc, char** argv, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        if (opt.rfind("--", 0) != 0 || i + 1 >= argc) {
            error = "expected --name value, got \"" + opt + "\"";
            return false;
        }
        // The value is taken whatever it looks like, even when it begins with "--".
        std::string value = argv[++i];
        std::string name = opt.substr(2);
        if (name == "config") {
            // Applied at its place in the line: options after --config override the file, and the
            // file overrides those before it.
            if (!LoadSettingsFile(s, value, error)) return false;
        } else if (!ApplySetting(s, name, value, error)) {
            return false;
        }
    }
    return true;
}

std::string UsageText() {
    return "usage: cms-sim [--config FILE] [--port N] [--host ADDR] [--record FILE]\n"
           "       cms-sim --help | --version\n"
           "A stand-in for the CMS and the editor service. More options:\n"
           "  [--virpath DIR] [--virname NAME] [--serverip ADDR] [--route ROOMID=ADDR,...] [--writedb-answer "
           "TEXT]\n"
           "  [--geturl-mode|--getpath-mode|--writedb-mode ok|refuse|garbage|stall] [--stall-ms N]\n"
           "  [--getpath-page NAME] [--writedb-page NAME] [--absolute-urls 0|1]\n"
           "  [--course-folder DIR] [--course-list URL|URL...] [--coursefolder-mode|--courselist-mode MODE]\n"
           "Editor service pages /OpenFile and /DownState answer too: run one on port 9200 as the editor.\n"
           "--port 0 picks a free port; the first line of standard output is the port number.\n"
           "GET /_control/set?name=value changes settings while it runs.\n";
}

} // namespace kastrel::cmssim
