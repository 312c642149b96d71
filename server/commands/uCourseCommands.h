#pragma once
// The small commands on stored courses: "/DeleteCourseware" and "/CheckFile". Each takes the
// request's value and answers the reply text.
#include <string>

namespace kastrel::server {

class TStorageRoots;
class THttpCommandService;
class TFolderOwners;

// "-1" no such folder (or outside the roots), "0" deleted, "1" the deletion failed. A storage
// root or a drive folder of it ("D:\") is never deleted: "1".
// With owners, the records of the folder and of the course folders in it go too.
std::string DeleteCourseware(const TStorageRoots* roots, const std::string& path,
                             const TFolderOwners* owners = nullptr);
// "0" the file exists, "-1" it does not (or lies outside the roots).
std::string CheckFile(const TStorageRoots* roots, const std::string& filePath);

void AddCourseCommands(THttpCommandService& service, const TStorageRoots* roots,
                       const TFolderOwners* owners = nullptr);

} // namespace kastrel::server
