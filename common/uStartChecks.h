#pragma once
// What a program checks before it starts working: the folders and files it must be able to
// write. Each answer is empty when all is well, else "<path>: <the system's reason>", found
// by really creating a file, so that permissions, read-only mounts and full disks all show.
#include <string>

namespace kastrel {

// dir must be an existing folder this process can create files in.
std::string FolderUnusable(const std::string& dir);
// Creates dir with its parents when missing, then as FolderUnusable.
std::string FolderUnusableAfterCreate(const std::string& dir);
// path can be written: an existing file opens for writing (nothing is changed), a missing one
// could be created in its folder.
std::string FileUnwritable(const std::string& path);

} // namespace kastrel
