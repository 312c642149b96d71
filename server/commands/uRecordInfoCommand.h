#pragma once
// "/CreateRecordInfo": the list of a course folder's files, written as "RecordInfo.xml" into
// the folder; a downloading client reads it to learn what to fetch.
#include <functional>
#include <string>
#include <vector>

namespace kastrel::server {

class TStorageRoots;
class THttpCommandService;

struct TDirEntry {
    std::string name;
    bool folder = false;
};
// A folder's entries in the order the file system returns them ("." and ".." left out).
using TDirLister = std::function<std::vector<TDirEntry>(const std::string& folder)>;
std::vector<TDirEntry> ListFolder(const std::string& folder);

// The entries of the list: the sub-folders' files first (depth first, in listing order),
// then the folder's own. A file whose text after its first dot is exactly "db" is left out;
// the files of a folder named "scripts", "history", "images" or "js" carry that name and a
// "\" in front, every other file its bare name.
std::vector<std::string> CourseFileList(const std::string& folder, const TDirLister& lister = ListFolder);

// "-1" no such folder (or outside the roots), "0" written.
std::string CreateRecordInfo(const TStorageRoots* roots, const std::string& path,
                             const TDirLister& lister = ListFolder);

void AddRecordInfoCommand(THttpCommandService& service, const TStorageRoots* roots);

} // namespace kastrel::server
