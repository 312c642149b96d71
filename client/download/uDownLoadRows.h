#pragma once
// The download list: one row per course job, and the file that keeps the rows that are not
// done across a restart ("DownLoadInfo.xml" in the program folder, replaced atomically).
#include <string>
#include <vector>

#include "common/uFileUtil.h"

namespace kastrel::client {

constexpr const char* DOWNLOAD_ROWS_FILE_NAME = "DownLoadInfo.xml";

struct TDownLoadRow {
    std::string Caption;    // the download root when the row was added
    std::string State;      // 0: state text, with the job percentage while it runs
    std::string Time;       // 1: "HH:MM:SS" of the pick
    std::string BaseURL;    // 2: the course URL and "/"
    std::string Message;    // 3: message of the outcome (the list's hint)
    std::string LMSIP;      // 4
    std::string LMSPort;    // 5
    std::string RecordID;   // 6
    std::string ResourceID; // 7
    std::string CourseHost; // 8: empty when it is the LMS IP
    // The local folder of its job once picked; a job that starts again in the same folder
    // continues the files that were cut.
    std::string CourseFolder;
};

// Rows whose state is neither doneText nor failedText, as XML.
std::string DownLoadRowsText(const std::vector<TDownLoadRow>& rows, const std::string& succeededText,
                             const std::string& failedText);
// The stored rows; a running one comes back as waiting. Missing or unreadable file: none.
std::vector<TDownLoadRow> LoadDownLoadRows(const std::string& fileName, const std::string& waitingText);

// Rewrites the file when the stored text changes; failures are logged.
class TDownLoadRowsKeeper {
public:
    explicit TDownLoadRowsKeeper(std::string fileName) : FFile(std::move(fileName)) {}
    void Update(const std::vector<TDownLoadRow>& rows, const std::string& succeededText,
                const std::string& failedText);
    const std::string& FileName() const { return FFile.Path(); }

private:
    TChangedFileWriter FFile;
};

} // namespace kastrel::client
