#pragma once
// "/DisposeMp4": turns one uploaded video into a course package. It fetches the video's
// description from the CMS, copies the "Concent" template into the video's folder without
// overwriting, has Framelift save the still picture, renames the video to "Video1.mp4" and
// writes the package's "Index.xml".
#include <ctime>
#include <functional>
#include <string>

#include "server/packaging/uFrameliftLoader.h"
#include "server/packaging/uPackageRecord.h"

#include <vector>

namespace kastrel {
class THttpClient;
}

namespace kastrel::server {

class TStorageRoots;
class THttpCommandService;

// The video description: the video's file path, the author, the title.
struct TGetMp4Record {
    std::string FilePath;
    std::string Author;
    std::string Title;
};

// Reads "MSG" with its "FilePath", "Title" and "Author"; what is missing stays empty. Throws
// std::runtime_error naming the problem when the text is not well-formed XML.
TGetMp4Record ParseMp4Record(const std::string& document);

// The video path of a description's file path: a Windows-form path gets "\" for every "/"
// and single backslashes for doubled ones; a POSIX path keeps its separators.
std::string VideoPathOf(const std::string& filePath);

// Framelift's still picture: GetVideoSaveJpg's contract, in-process or through a helper.
using TStillGrab = std::function<int(const char* path, int64_t* duration, int32_t* width, int32_t* height)>;

// The local time of packaging; injectable so tests can package at 23:30:00.
using TLocalClock = std::function<std::tm()>;
std::tm LocalNow();

class TMp4Packager {
public:
    // grab: Framelift's still picture, or empty when there is none ("-2" then).
    // templateFolder: the "Concent" template folder.
    // recordFolder: where packages in the making keep their records; "" is "Packages" in the
    // program folder.
    TMp4Packager(const TStorageRoots* roots, TStillGrab grab, std::string templateFolder,
                 TLocalClock clock = LocalNow, std::string recordFolder = "");

    // The whole command: "-1" no video, "-2" no still picture, else the duration in ms.
    // Throws std::runtime_error when the description cannot be fetched or read, or when the
    // template folder is missing.
    std::string DisposeMp4(const std::string& descriptionUrl, THttpClient& client) const;
    // The steps after the description is read. Each file it writes appears whole; a repeat
    // after a crash at any point completes the package its record names.
    std::string Package(const TGetMp4Record& record) const;

    // Called at each step's end ("record", "copy:<file>" before that copy's rename, "grab",
    // "rename", "index"); a test throws from here to stand for a crash at that point.
    using TStepHook = std::function<void(const std::string& step)>;
    void SetStepHook(TStepHook hook) { FStepHook = std::move(hook); }

private:
    // The template files not yet in the folder: what this package copies.
    std::vector<std::string> PlanTemplate(const std::string& videoFolder) const;
    void CopyTemplate(const std::string& videoFolder, const std::vector<std::string>& files) const;
    void Step(const std::string& name) const;

    const TStorageRoots* FRoots;
    TStillGrab FGrab;
    std::string FTemplate;
    TLocalClock FClock;
    TPackageRecords FRecords;
    TStepHook FStepHook;
};

// The template folder is "Concent" of the program folder, else of the install's shared
// folder, looked up on every call.
void AddMp4PackagerCommand(THttpCommandService& service, const TStorageRoots* roots, TStillGrab grab);

// "date hh:nn:ss" moved by ms; hours are not wrapped. Throws std::invalid_argument when the
// time part is not a valid time.
std::string ShiftTime(long long ms, const std::string& dateTime);

} // namespace kastrel::server
