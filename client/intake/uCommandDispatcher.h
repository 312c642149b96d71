#pragma once
// HandleCommand: what a command string from any channel becomes. Four forms, tried in order:
// an editor project file ("default.mpj"), a course-list download ("htapp..."), an editor
// download ("http..."), else an upload parameter string added as it is.
#include <string>

#include "client/intake/uCommandHost.h"

namespace kastrel::client {

enum class TCommandForm { Project = 1, CourseList = 2, EditorDownload = 3, UploadParams = 4 };
TCommandForm ClassifyCommand(const std::string& command);

// The upload parameter string of an editor project command.
std::string BuildProjectParams(const std::string& command, const TCommandSettings& settings,
                               const std::string& today);

// The fields of an editor download command: course URL "*" ID "*" resource ID "*" LMS IP "*"
// LMS port. The course host is cut from the command itself and emptied when it equals the
// LMS IP.
TDownLoadRequest ParseEditorDownloadCommand(const std::string& command);

// The body of a "/CheckProcessing" answer for one ProcessingID.
std::string CheckProcessingReply(const IProcessingRows& host, const std::string& processingID);

// The twelve "/AddCourse" query values, in their order.
struct TAddCourseQuery {
    std::string RoomName, IP, Port, Path, ArrangeDate, StartTime, StopTime, RoomID, IsDelete, ScheduleID,
        ProcessingID, CourseName;
};
std::string BuildAddCourseParams(const TAddCourseQuery& q);

class TCommandDispatcher {
public:
    // exeDir: the program folder, ending with a separator (downloads go below it).
    TCommandDispatcher(ICommandHost& host, std::string exeDir);
    void HandleCommand(const std::string& command);

private:
    ICommandHost& FHost;
    std::string FExeDir;
};

} // namespace kastrel::client
