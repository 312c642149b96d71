/*
 * Writes a course folder's file list as XML: the folder is walked through a lister, and each entry
 * becomes an Item with a Path attribute under one Info element. The walk reaches the disk only
 * through the lister, so another one can take its place, but symlinks are dropped in ListFolder
 * alone and a replacement must do that itself.
 */
#include "server/commands/uRecordInfoCommand.h"

#include "common/uLog.h"
#include "common/uLogText.h"
#include "server/http/uBomXml.h"
#include "server/http/uCommandPaths.h"
#include "server/http/uHttpService.h"

#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <pugixml.hpp>
#include <sys/stat.h>

namespace kastrel::server {

// A folder that cannot be opened gives an empty list, just like an empty folder. An entry that
// vanishes between readdir and lstat is skipped.
std::vector<TDirEntry> ListFolder(const std::string& folder) {
    std::vector<TDirEntry> out;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        std::string full = folder + "/" + e->d_name;
        // A symlink is neither walked nor listed: it could lead out of the storage root.
        if (::lstat(full.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        out.push_back({e->d_name, S_ISDIR(st.st_mode)});
    }
    ::closedir(d);
    return out;
}

namespace {

// The first dot decides: "a.db" and ".db" match, but "a.b.db" does not, as its rest is "b.db", nor
// does "a.DB".
bool IsDbFile(const std::string& name) {
    auto dot = name.find('.');
    return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "db") == 0;
}

// Two passes over one listing put sub-folders first: "a.txt" beside "images/1.png" gives
// "images\1.png", then "a.txt". Only the innermost folder name counts, so "images/sub/x.png" is
// listed as plain "x.png".
void Walk(const std::string& folder, const std::string& name, const TDirLister& lister,
          std::vector<std::string>& list) {
    std::vector<TDirEntry> entries = lister(folder);
    for (const auto& e : entries)
        if (e.folder && e.name != ".kastrel-owners") Walk(folder + "/" + e.name, e.name, lister, list);
    bool prefixed = name == "scripts" || name == "history" || name == "images" || name == "js";
    for (const auto& e : entries) {
        if (e.folder || IsDbFile(e.name)) continue;
        list.push_back(prefixed ? name + "\\" + e.name : e.name);
    }
}

} // namespace

std::vector<std::string> CourseFileList(const std::string& folder, const TDirLister& lister) {
    std::vector<std::string> list;
    // The start folder's own name can cause a prefix too. With a trailing slash filename() would
    // be empty and the prefix lost.
    Walk(folder, std::filesystem::path(folder).filename().string(), lister, list);
    return list;
}

std::string CreateRecordInfo(const TStorageRoots* roots, const std::string& path, const TDirLister& lister) {
    WriteLog("生成RecordInfo.xml命令：" + LogText(path));
    auto native = MapCommandPath(roots, "CreateRecordInfo", TrimTrailingSeparator(path));
    std::error_code ec;
    if (!native || !std::filesystem::is_directory(std::filesystem::symlink_status(*native, ec))) return "-1";
    pugi::xml_document doc;
    pugi::xml_node info = doc.append_child("Info");
    for (const auto& entry : CourseFileList(*native, lister))
        info.append_child("Item").append_attribute("Path").set_value(entry.c_str());
    // The list is complete before this file is written, so it names RecordInfo.xml only if an
    // earlier one was already there.
    SaveBomXml(doc, *native + "/RecordInfo.xml");
    return "0";
}

void AddRecordInfoCommand(THttpCommandService& service, const TStorageRoots* roots) {
    service.AddCommand("/CreateRecordInfo", [roots](const THttpRequestInfo& r, std::string& reply) {
        reply = CreateRecordInfo(roots, r.Param("Path"));
    });
}

} // namespace kastrel::server
