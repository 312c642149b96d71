#pragma once
// The editor's project file "Project.ms" in a course folder: the hand-off sets four child
// elements of its Info element and leaves everything else as it was.
#include <string>

namespace kastrel::client {

constexpr const char* PROJECT_FILE_NAME = "Project.ms";

// InVideoPath = folder, VideoSavePath = caption + separator + "Editor", LMSServerIP,
// LMSServerPort. False when the file does not exist, cannot be read, has no Info element or
// cannot be written back (a document that was read is written back in every case).
bool UpdateProjectFile(const std::string& folder, const std::string& caption, const std::string& lmsIP,
                       const std::string& lmsPort);

} // namespace kastrel::client
