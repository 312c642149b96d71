#pragma once
// HandleCommand: what a command string from any channel becomes. Four forms, tried in order:
// an editor project file ("default.mpj"), a course-list download ("htapp..."), an editor
// download ("http..."), else an upload parameter string added as it is.
#include <string>

#include "client/intake/uCommandHost.h"
#include "common/uLogSummary.h"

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

// The parameter string of the twelve "/AddCourse" query values (TTaskRecord::ADD_COURSE).
std::string BuildAddCourseParams(const TTaskRecord& q);

// Why the source Path of an upload cannot be read ("" when it can, or does not exist yet: a
// timed recording makes its folder later): a folder that cannot be listed, a file that cannot
// be read, a device, socket or FIFO; a network or device path (\\host\share, //host/share,
// \\?\..., \\.\...), which is refused without being looked at.
std::string SourcePathRefusal(const std::string& path);

// Why an upload parameter string is refused at arrival ("" when it is taken): its CMS (IP)
// is not trusted, or its Path cannot be read.
std::string UploadCommandRefusal(const std::string& params, const TTrustedHosts& trusted);

// Why a download command is refused at arrival: its LMS IP or the host of its course URL is
// not trusted. This PC's addresses count for the same-PC path (course host empty) only.
std::string DownloadCommandRefusal(const TDownLoadRequest& r, const TTrustedHosts& trusted,
                                   const std::vector<std::string>& ownAddresses);

// Live: a command that arrives now, checked before anything is added. Stored: a task read
// back from the task file, checked again when it is selected (its row stays to be seen).
enum class TCommandSource { Live, Stored };

class TCommandDispatcher {
public:
    // exeDir: the program folder, ending with a separator (downloads go below it).
    TCommandDispatcher(ICommandHost& host, std::string exeDir);
    void HandleCommand(const std::string& command, TCommandSource source = TCommandSource::Live);

private:
    void AddUpload(const std::string& params, TCommandSource source);
    void CourseList(const std::string& command);
    // A refusal: written once per reason and minute, repeats summarised (a peer may send
    // the same refused command thousands of times).
    void Refused(const std::string& reason, const std::string& line);

    ICommandHost& FHost;
    std::string FExeDir;
    TLogSummary FRefusals;
};

} // namespace kastrel::client
