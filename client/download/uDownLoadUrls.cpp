/*
 * Builds the request URLs of the download side as plain strings and decides which course entries
 * may become local paths. CourseRelativePath turns an entry into a path with "/" separators, and
 * CourseFileUrl splits such a path again so that its separators survive the encoding. Two encoders
 * share the hex table: SafeUrl keeps the structure of a finished URL, while Encode escapes one raw
 * value or segment. No function here keeps state between calls or sends a request.
 */
#include "client/download/uDownLoadUrls.h"

#include <cctype>
#include <cstring>
#include <sstream>
#include <strings.h>
#include <vector>

namespace kastrel::client {

namespace {

const char* HEX = "0123456789ABCDEF";

// Takes raw text: "%" is in no caller's keep list, so an already encoded "%20" would come out as
// "%2520".
std::string Encode(const std::string& s, const char* keep) {
    std::string out;
    for (unsigned char c : s) {
        // The range test must come first: strchr also finds the terminating zero, so a zero byte
        // would otherwise count as kept.
        if (c > 0x20 && c < 0x7F && (std::isalnum(c) || std::strchr("-._~", c) || std::strchr(keep, c))) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits come first: byte 0xE7 gives HEX[14] and HEX[7], so "%E7".
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty string gives one empty part.
std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == '/') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

// Courses travel between Windows and Linux PCs, so a name must mean the same file on both:
// Windows reads "a.txt:x" as a stream of a.txt, "CON" or "nul.txt" as a device, and drops a
// trailing dot or blank (".kastrel-partial." is the partial folder there).
std::string WindowsNameProblem(const std::string& part) {
    if (part.find_first_of(":*?\"<>|") != std::string::npos) return "a character Windows names cannot hold";
    // back() needs a non-empty part; CourseRelativePath skips empty ones before it calls.
    if (part.back() == '.' || part.back() == ' ') return "a name ending with a dot or blank";
    // The stem ends at the first dot and loses its trailing blanks, so "nul.tar.gz" is tested as
    // "NUL" and "con .txt" as "CON".
    std::string stem = part.substr(0, part.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char* d : devices)
        if (stem == d) return "the Windows device name " + stem;
    // Exactly one digit counts: "com1.txt" is refused, "COM10" passes.
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
        std::isdigit(static_cast<unsigned char>(stem[3])))
        return "the Windows device name " + stem;
    return "";
}

} // namespace

// "%", "&", "?" and "#" pass unchanged, so a URL that is already encoded is not encoded twice.
std::string SafeUrl(const std::string& url) {
    std::string out;
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c)) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// "&", "#", "%" and "+" are not in the keep list: "a&b" becomes "a%26b" and cannot start another
// parameter.
std::string UrlValue(const std::string& value) {
    // Paths, addresses and times stay readable: the separators they carry are legal in a query.
    return Encode(value, "/:;,=!$'()*@\\");
}

// relative is written only on success, so a refused entry leaves the caller's string as it was.
// "images\.\b.png" comes out as "images/b.png".
bool CourseRelativePath(const std::string& entry, std::string& relative, std::string& reason) {
    std::string r = entry;
    for (char& c : r)
        if (c == '\\') c = '/';
    for (unsigned char c : r)
        if (c < 0x20 || c == 0x7F) {
            reason = "control character in path";
            return false;
        }
    if (r.empty()) {
        reason = "empty path";
        return false;
    }
    // Backslashes are already slashes here, so an entry starting with "\" or "\\" is caught too.
    if (r[0] == '/') {
        reason = "absolute path";
        return false;
    }
    if (r.size() >= 2 && std::isalpha(static_cast<unsigned char>(r[0])) && r[1] == ':') {
        reason = "drive letter";
        return false;
    }
    std::string out;
    for (const std::string& part : Split(r)) {
        if (part == "..") {
            reason = "\"..\" component";
            return false;
        }
        // Skipped parts leave no trace, so "a//./b" becomes "a/b"; an entry made only of such
        // parts ends as "no file name".
        if (part.empty() || part == ".") continue;
        reason = WindowsNameProblem(part);
        if (!reason.empty()) return false;
        if (!out.empty()) out += '/';
        out += part;
    }
    if (out.empty()) {
        reason = "no file name";
        return false;
    }
    // The download's own folder of partial files: no course file may be named into it.
    const std::string first = out.substr(0, out.find('/'));
    // Case is ignored because Windows would open the same folder under another spelling. Only the
    // first component matters, since the partial folder sits directly in the download's folder.
    if (::strcasecmp(first.c_str(), PARTIAL_FOLDER) == 0) {
        reason = std::string("the folder ") + PARTIAL_FOLDER + " is the download's own";
        return false;
    }
    relative = out;
    return true;
}

// The base is treated as a finished URL, the path as raw names: a file "50%.png" is requested as
// "50%25.png".
std::string CourseFileUrl(const std::string& baseUrl, const std::string& relative) {
    std::string out = SafeUrl(baseUrl);
    bool first = true;
    for (const std::string& part : Split(relative)) {
        if (!first) out += '/';
        first = false;
        out += Encode(part, "!$&'()*+,;=:@");
    }
    return out;
}

std::string UpdateDownPercentUrl(const std::string& ip, const std::string& port, const std::string& id,
                                 const std::string& downFile, const std::string& percent,
                                 const std::string& state, const std::string& lastFinished,
                                 const std::string& file) {
    // msg joins the last finished file and the next one around a fixed text, which goes out as
    // "--Down%20Succeed;Start%20Down--".
    return "http://" + ip + ":" + port + "/UploadResource/UpdateDownPercent.aspx?ID=" + UrlValue(id) +
           "&DownFile=" + UrlValue(downFile) + "&Percent=" + UrlValue(percent) + "&State=" + UrlValue(state) +
           "&msg=" + UrlValue(lastFinished) + UrlValue("--Down Succeed;Start Down--") + UrlValue(file) +
           "&StateType=0";
}

std::string CourseFolderUrl(const std::string& ip, const std::string& port, const std::string& resourceId) {
    return "http://" + ip + ":" + port + "/UploadResource/GetPath.aspx?ID=" + UrlValue(resourceId);
}

std::string OpenFileUrl(int editorPort, const std::string& id, const std::string& folder,
                        const std::string& deleteCourse) {
    // Colons and backslashes of the folder stay as they are, and only its blanks and the like are
    // encoded: "D:\a b" goes out as "D:\a%20b".
    return "http://127.0.0.1:" + std::to_string(editorPort) + "/OpenFile?ID=" + UrlValue(id) +
           "&FilePath=" + UrlValue(folder) + "&IP=127.0.0.1&DeleteCourse=" + UrlValue(deleteCourse);
}

std::string DownStateUrl(int editorPort, const std::string& id, const std::string& state) {
    return "http://127.0.0.1:" + std::to_string(editorPort) + "/DownState?ID=" + UrlValue(id) +
           "&State=" + UrlValue(state);
}

} // namespace kastrel::client
