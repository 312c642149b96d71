#pragma once
// What the command intake needs from the main controller. Every call is made on the main
// thread; the intake never touches the task list or the configuration from another thread.
#include <string>
#include <utility>
#include <vector>

#include "client/upload/uTaskRecord.h"
#include "common/uTrustedHosts.h"
#include "transfer/uNotify.h"

namespace kastrel::client {

// The configuration values a project command's task takes.
using TCommandSettings = TTaskDefaults;

// One download job of an editor download command.
struct TDownLoadRequest {
    std::string CourseURL;
    std::string LMSIP;
    std::string LMSPort;
    std::string LMSUserID;
    std::string LMSResourceID;
    std::string CourseHost;
};

// What "/CheckProcessing" reads: the task in progress and the rows.
class IProcessingRows {
public:
    virtual ~IProcessingRows() = default;
    // A task is running from its selection to its end (FCurTask keeps its values after it).
    virtual bool TaskRunning() const = 0;
    virtual std::string CurProcessingID() const = 0;
    virtual int Percent() const = 0;
    // The state text of the first row (from the top) with that ProcessingID.
    virtual bool FindRowState(const std::string& processingID, std::string& state) const = 0;
    virtual std::string SucceededText() const = 0; // key 31
    virtual std::string FailedText() const = 0;    // key 30
};

class ICommandHost : public IProcessingRows {
public:
    virtual TCommandSettings Settings() const = 0;
    virtual std::string DownLoadPath() const = 0;
    virtual void SetDownLoadPath(const std::string& path) = 0;
    virtual std::string Today() const = 0; // local date "YYYY-MM-DD"

    // Appends a Waiting row (none for a blank Path).
    virtual void AddUploadTask(const std::string& params) = 0;
    // Makes the task list's changes durable now, so that an added task is on disk before
    // its command is answered.
    virtual void FlushTaskFile() {}

    // The download save-path dialog: false when it was closed without OK.
    virtual bool AskDownLoadPath(std::string& path) = 0;
    // The course list of a "htapp" command; false when it cannot be fetched or read.
    virtual bool FetchCourseList(const std::string& command, std::vector<std::string>& paths) = 0;
    virtual void AddDownLoadItem(const TDownLoadRequest& request) = 0;
    // WM_ENGINE_NOTIFY, posted (handled after the current handler returns).
    virtual void PostEngineNotify(int code, long long lParam) = 0;

    // The ProcessingID and state text of every upload row, from the top (for the snapshot
    // that "/CheckProcessing" is answered from).
    virtual std::vector<std::pair<std::string, std::string>> ProcessingRows() const = 0;
    // True when FindRowState may be called on any thread and sees every row change at once:
    // the snapshot then asks it rather than copying every row.
    virtual bool RowStatesShared() const { return false; }

    virtual void ShowBalloon(const std::string& text) = 0;

    // The hosts a command may name, and this PC's addresses (they count for the same-PC
    // download path only).
    virtual const TTrustedHosts& Trusted() const = 0;
    virtual std::vector<std::string> OwnAddresses() const = 0;
};

} // namespace kastrel::client
