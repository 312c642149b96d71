#pragma once
// A course folder on disk: its "index.xml" (the recording's date and times) and the search
// for course folders under a chosen folder.
#include <string>
#include <vector>

#include "client/upload/uTaskTemplate.h"

namespace kastrel::client {

// folder + "index.xml", found ignoring the letter case of the file name as the recording
// PCs' file system does; empty when the folder holds no such file.
std::string FindIndexFile(const std::string& folder);

// Reads Info/Time ("date time": FArrangeDate, FStartTime) and Info/StopTime (its part after
// the first blank: FStopTime). False when the file does not exist (names compared ignoring
// case), is not XML or lacks an element; what was set before the failure stays set.
bool ReadIndexXml(const std::string& fileName, TSchedule& schedule);

// Every folder under `folder` (itself included) holding both "Index.xml" and "Video1.mp4"
// (names ignoring case), appended without its trailing separator; subfolders come before
// their parent, siblings in name order. Symbolic links to folders are not followed.
void FindCourseFolders(const std::string& folder, std::vector<std::string>& result);

} // namespace kastrel::client
