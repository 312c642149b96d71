#pragma once
// The task file "CourseInfo.xml": one Info element per row that is not done, each holding a
// text the command dispatcher turns back into the same task.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/upload/uTaskJournal.h"
#include "client/upload/uTaskList.h"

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

// Keeps the task file current while the program runs, at a cost per change that does not
// grow with the list: each change is a record in the journal beside the file
// ("CourseInfo.journal"), made durable by Flush; the file itself is rewritten (atomically,
// with a new journal) once the journal has grown past it, and at Reset. At start Load reads
// the file and replays the journal over it; a record cut short by a crash is dropped with a
// log line, and the records before it are kept.
//
// Tasks are named by keys the caller gives; the stored order is the order of the keys.
// When the journal is folded into the task file: once it holds more bytes than the file and
// at least minJournalBytes, or more records than there are tasks and at least
// minJournalRecords. Each rewrite follows as many bytes appended as it writes, so the cost
// per change stays flat.
struct TTaskFileLimits {
    std::size_t minJournalBytes = 256 * 1024;
    std::size_t minJournalRecords = 4096;
};

class TTaskFileKeeper {
public:
    explicit TTaskFileKeeper(std::string fileName, TTaskFileLimits limits = {});
    ~TTaskFileKeeper();
    TTaskFileKeeper(const TTaskFileKeeper&) = delete;
    TTaskFileKeeper& operator=(const TTaskFileKeeper&) = delete;

    // The stored texts in order: the file with the journal replayed over it. A missing or
    // malformed file gives none; a journal that does not belong to the file is not applied.
    std::vector<std::string> Load();
    // The files hold exactly these tasks (key, text), in order: the file rewritten when its
    // text differs, and a new journal. Empty when written; else the path and the reason.
    std::string Reset(const std::vector<std::pair<std::uint64_t, std::string>>& tasks);
    // The task's text, added or changed; nothing is recorded when it is stored already.
    void Put(std::uint64_t key, const std::string& text);
    void Remove(std::uint64_t key);
    // Changes recorded but not yet durable.
    bool Pending() const { return !FPending.empty() || !FJournal.Open(); }
    // Makes the recorded changes durable; rewrites the file when the journal has grown enough.
    // Empty when written; else the path and the reason (the changes stay recorded).
    std::string Flush();
    // Rewrites the file from the stored tasks and starts a new journal.
    std::string Compact();

    const std::string& FileName() const { return FFile; }
    const std::string& JournalName() const { return FJournalName; }
    std::size_t Count() const { return FTasks.size(); }

private:
    std::string WriteAll();

    std::string FFile, FJournalName;
    TTaskFileLimits FLimits;
    std::map<std::uint64_t, std::string> FTasks; // what the files hold once the pending records are written
    std::string FPending;                        // encoded records not yet appended
    std::size_t FPendingRecords = 0;
    std::size_t FJournalRecords = 0;
    std::uint64_t FFileSize = 0; // the task file as last written or read
    std::uint32_t FFileCrc = 0;
    bool FFileKnown = false;
    std::size_t FNextCompactBytes = 0; // after a failed rewrite, the next try waits for more
    TJournalFile FJournal;
};

// The name of the journal beside a task file: its extension replaced by ".journal".
std::string TaskJournalName(const std::string& fileName);

} // namespace kastrel::client
