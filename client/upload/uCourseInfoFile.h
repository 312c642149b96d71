#pragma once
// The task file "CourseInfo.xml": one Info element per row that is not done, each holding a
// text the command dispatcher turns back into the same task.
#include <functional>
#include <string>
#include <vector>

#include "client/upload/uTaskList.h"
#include "common/uFileUtil.h"

namespace kastrel::client {

constexpr const char* TASK_FILE_NAME = "CourseInfo.xml";

// The stored text of a row: its parameter string without any "CWName" or "FileName" item,
// "&CWName=" and its CW name; a single-file task adds its file name as a quoted "FileName"
// item, which AddUploadTask reads back.
std::string TaskInfoText(const TUploadRow& row);

// The whole document for the rows that are not done.
std::string TaskFileText(const std::vector<TUploadRow>& rows, const std::string& succeededText);

// The shut-down write with its log lines; false (logged) when the file cannot be written.
bool SaveTaskList(const std::string& fileName, const std::vector<TUploadRow>& rows,
                  const std::string& succeededText);

// Passes each stored text to the handler in order. A missing, unreadable or malformed file
// ends the load quietly; texts handed over so far stay handed over.
void LoadTaskList(const std::string& fileName, const std::function<void(const std::string&)>& handler);

// Keeps the file current while the program runs: every change of the list that changes the
// stored texts rewrites it atomically, so a crash or power cut loses no task.
class TTaskFileKeeper {
public:
    explicit TTaskFileKeeper(std::string fileName) : FFile(std::move(fileName)) {}
    // Empty when written (or unchanged); else the path and the system's reason.
    std::string Update(const std::vector<TUploadRow>& rows, const std::string& succeededText);
    // Taken as written already (after a load or the shut-down save).
    void Assume(const std::vector<TUploadRow>& rows, const std::string& succeededText);
    const std::string& FileName() const { return FFile.Path(); }

private:
    TChangedFileWriter FFile;
};

} // namespace kastrel::client
