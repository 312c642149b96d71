/*
 * Answers two HTTP commands on stored courses: one deletes a course folder, the other tells
 * whether a file exists. Both turn the requested path into a native one through MapCommandPath and
 * answer "-1" when it yields none. The registered handlers keep the raw roots and owners pointers,
 * so those objects must outlive the service.
 */
#include "server/commands/uCourseCommands.h"

#include "common/uConfig.h"
#include "common/uLog.h"
#include "common/uLogText.h"
#include "server/http/uCommandPaths.h"
#include "server/http/uHttpService.h"
#include "server/http/uStorageRoots.h"
#include "transfer/recv/uFolderOwners.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace kastrel::server {

namespace {

// The root itself, or one of its drive folders (<root>/D for "D:\").
bool IsRootOrDrive(const TStorageRoots& roots, const fs::path& folder) {
    // The comparison is on path text alone. With the root "/srv/store", "/srv/store/D" is
    // protected, while "/srv/store/Courses" and "/srv/store/D/A" are not.
    fs::path root(roots.Root());
    if (folder == root) return true;
    std::string name = folder.filename().string();
    return folder.parent_path() == root && name.size() == 1 &&
           std::isupper(static_cast<unsigned char>(name[0]));
}

} // namespace

std::string DeleteCourseware(const TStorageRoots* roots, const std::string& path,
                             const TFolderOwners* owners) {
    // The separator is trimmed because a path ending in one has an empty filename(), which the
    // drive folder test could not match.
    auto native = MapCommandPath(roots, "DeleteCourseware", TrimTrailingSeparator(path));
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is answered "-1" and left alone.
    if (!native || !fs::is_directory(fs::symlink_status(*native, ec))) return "-1";
    if (IsRootOrDrive(*roots, fs::path(*native))) {
        WriteLog("DeleteCourseware: " + LogText(path) + " is a storage root or drive folder; not deleted");
        return "1";
    }
    if (DeleteWithShell(*native)) {
        // The owner records go only after the deletion succeeded; a folder that could not be
        // deleted keeps its owner.
        if (owners) owners->Forget(*native);
        return "0";
    }
    WriteLog("DeleteCourseware: cannot delete " + *native);
    return "1";
}

std::string CheckFile(const TStorageRoots* roots, const std::string& filePath) {
    auto native = MapCommandPath(roots, "CheckFile", TrimTrailingSeparator(filePath));
    std::error_code ec;
    // A folder, or a file whose status cannot be read, also counts as absent.
    return native && fs::is_regular_file(*native, ec) ? "0" : "-1";
}

void AddCourseCommands(THttpCommandService& service, const TStorageRoots* roots,
                       const TFolderOwners* owners) {
    service.AddCommand("/DeleteCourseware", [roots, owners](const THttpRequestInfo& r, std::string& reply) {
        reply = DeleteCourseware(roots, r.Param("Path"), owners);
    });
    service.AddCommand("/CheckFile", [roots](const THttpRequestInfo& r, std::string& reply) {
        reply = CheckFile(roots, r.Param("FilePath"));
    });
}

} // namespace kastrel::server
