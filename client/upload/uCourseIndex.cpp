/*
 * Finds course folders below a chosen folder and reads a course's date and times from its index
 * file. Both jobs rest on ListFolder, whose sorted names make the outcome independent of the order
 * in which the file system returns entries. File names are compared without regard to letter case,
 * so index.xml also finds Index.xml on a case-sensitive disk.
 */
#include "client/upload/uCourseIndex.h"

#include <algorithm>
#include <filesystem>
#include <pugixml.hpp>
#include <strings.h>

#include "common/platform/uPath.h"
#include "common/uPaths.h"

namespace fs = std::filesystem;

namespace kastrel::client {

namespace {

struct TEntries {
    std::vector<std::string> folders, files; // names, sorted
};

// An error opening the folder leaves both lists empty, and one while stepping ends the loop with
// the names found so far; callers cannot tell either from a small folder.
TEntries ListFolder(const std::string& folder) {
    TEntries e;
    std::error_code ec;
    for (fs::directory_iterator it(PathOf(folder), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        std::string name = Utf8Of(it->path().filename());
        // is_directory follows links, so links are sorted out first: one to a regular file counts
        // as a file, one to a folder or to nothing is left out. Otherwise a link back to a parent
        // would send FindCourseFolders round in circles.
        if (it->is_symlink(sec)) {
            if (it->is_regular_file(sec)) e.files.push_back(name);
            continue;
        }
        if (it->is_directory(sec))
            e.folders.push_back(name);
        else
            e.files.push_back(name);
    }
    std::sort(e.folders.begin(), e.folders.end());
    std::sort(e.files.begin(), e.files.end());
    return e;
}

bool HasFile(const std::vector<std::string>& files, const char* name) {
    return std::any_of(files.begin(), files.end(),
                       [name](const std::string& f) { return strcasecmp(f.c_str(), name) == 0; });
}

// The existing file that `path` names when letter case is ignored in its last component.
std::string ResolveIgnoringCase(const std::string& path) {
    std::error_code ec;
    const fs::path p = PathOf(path);
    // An exact match wins without a listing; failing that, the first match in sorted order does,
    // so INDEX.XML is taken before Index.xml.
    if (fs::is_regular_file(p, ec)) return path;
    for (const std::string& f : ListFolder(Utf8Of(p.parent_path())).files)
        if (strcasecmp(f.c_str(), Utf8Of(p.filename()).c_str()) == 0)
            return Utf8Of(p.parent_path() / PathOf(f));
    return "";
}

// The part before the first blank and the part after it; no blank: ("", whole text).
void SplitAtBlank(const std::string& text, std::string& date, std::string& time) {
    size_t blank = text.find(' ');
    if (blank == std::string::npos) {
        date.clear();
        time = text;
        return;
    }
    // Only the first blank splits: "a b c" gives "a" and "b c".
    date = text.substr(0, blank);
    time = text.substr(blank + 1);
}

} // namespace

std::string FindIndexFile(const std::string& folder) {
    return ResolveIgnoringCase(JoinPath(folder, "index.xml"));
}

bool ReadIndexXml(const std::string& fileName, TSchedule& s) {
    std::string path = ResolveIgnoringCase(fileName);
    if (path.empty()) return false;
    pugi::xml_document doc;
    if (!doc.load_file(PathOf(path).c_str())) return false;
    pugi::xml_node info = doc.child("Info");
    pugi::xml_node time = info.child("Time");
    if (!time) return false;
    SplitAtBlank(time.text().get(), s.FArrangeDate, s.FStartTime);
    pugi::xml_node stop = info.child("StopTime");
    if (!stop) return false;
    std::string ignored;
    SplitAtBlank(stop.text().get(), ignored, s.FStopTime);
    return true;
}

void FindCourseFolders(const std::string& folder, std::vector<std::string>& result) {
    std::string base = IncludeTrailingSeparator(folder);
    TEntries e = ListFolder(base);
    for (const std::string& sub : e.folders) FindCourseFolders(base + sub + SeparatorOf(base), result);
    if (HasFile(e.files, "Index.xml") && HasFile(e.files, "Video1.mp4"))
        result.push_back(ExcludeTrailingSeparator(base));
}

} // namespace kastrel::client
