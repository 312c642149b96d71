#pragma once
// Folder links in a course: found, and left out with a log line.
#include <string>

namespace kastrel {

// A symbolic link that leads to a folder. A course's folder links are skipped (logged with
// "Skip Folder Link---->>" and the path) by the list, the size sum and the copy alike: they
// may loop or lead out of the course, and a link is not a file to send.
bool IsFolderLink(const std::string& path);
// True (and the line logged) when path is such a link and must be left out.
bool SkipFolderLink(const std::string& path);

} // namespace kastrel
