#pragma once
// Daily log files and the debug trace. Every writer of every process on the machine takes
// the same machine-wide lock for each line, so lines never interleave.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/uPlatform.h"

namespace kastrel {

constexpr const char* LOG_LOCK_NAME = "Kastrel Log Event";
// Daily log files older than this many days are removed; 0 keeps them all. Both programs
// read it as [Debug] LogKeepDays of their ini.
constexpr int DEFAULT_LOG_KEEP_DAYS = 30;
int ReadLogKeepDays(const std::string& iniPath);

// Clock of the log writers: local date "yyyy-mm-dd" and time "hh:nn:ss". Injectable for tests.
struct TLogClock {
    virtual ~TLogClock() = default;
    virtual void Now(std::string& date, std::string& time) const;
};

class TLog {
public:
    // folder: the program folder; lines go to <folder>/Log/<prefix><date>.log. The first line
    // of each day removes this writer's files more than keepDays days old (0: none).
    // Each line also goes to standard error when that is the systemd journal.
    // Throws std::system_error when the machine-wide lock cannot be opened.
    TLog(const std::string& folder, std::string filePrefix, int codePage = 65001,
         std::shared_ptr<const TLogClock> clock = nullptr, int keepDays = DEFAULT_LOG_KEEP_DAYS);
    virtual ~TLog();

    void AddLine(const std::string& message);
    const std::string& Folder() const { return FFolder; }
    std::string TodayFile() const;

protected:
    void Append(const std::string& fileName, const std::string& message);
    std::string Today() const;
    void SetKeepDays(int days) { FKeepDays = days; }
    int KeepDays() const { return FKeepDays; }

private:
    void RemoveOldFiles(const std::string& today);

    std::string FFolder;
    std::string FPrefix;
    int FCodePage;
    int FKeepDays;
    bool FToJournal;
    std::string FCheckedDay; // the day whose old files were removed; under the lock
    std::shared_ptr<const TLogClock> FClock;
    std::unique_ptr<TNamedLock> FLock;
};

// Receptra's option-driven log: section Debug of the program's ini (Debug, TrackDebug,
// StoreLogStyle), read at construction and written back at destruction.
class TLogFiler : public TLog {
public:
    // Reads LogKeepDays from the same section and writes it back with the other options.
    TLogFiler(const std::string& folder, std::string iniPath, int codePage = 65001,
              std::shared_ptr<const TLogClock> clock = nullptr);
    ~TLogFiler() override;

    void Log(const std::string& message);
    bool Enabled() const { return FEnabled; }
    bool TrackDebug() const { return FTrackDebug; }
    int StoreLogStyle() const { return FStoreLogStyle; }
    void SaveOptions() const;

private:
    std::string FIniPath;
    bool FEnabled = true;
    bool FTrackDebug = false;
    int FStoreLogStyle = 0;
};

// Process-wide routing of the shortcuts, set up by a program's main (or a test) before any
// thread logs and cleared after the last one ends. WriteLog goes to the filer when one is
// installed (Receptra), else to the program log (Dispatra).
void InstallLogging(TLog* programLog, TLogFiler* filer, const std::string& tracePrefix);
void WriteLog(const std::string& message);
bool LoggingInstalled();                     // a program log or a filer is installed
void ProgramLog(const std::string& message); // always the TLog file
void DebugTrace(const std::string& message); // "<prefix>" + message on standard error
void RawTrace(const std::string& message);   // DebugTrace without the prefix
// The debug trace reaches standard error (and so the journal) only when this is on: the
// programs set it from [Debug] TrackDebug. A trace sink sees every line either way.
void SetTraceToStderr(bool on);
// Whether a DebugTrace line goes anywhere (standard error or a sink): hot paths build their
// lines only then.
bool TraceWanted();
// Several DebugTrace lines in one write, in order; the sink still sees each line. For hot
// paths that gather their lines and hand them over before they block.
void DebugTraceLines(const std::vector<std::string>& messages);

// Tests may watch the trace; the sink sees each line as written (prefix included).
void SetTraceSink(std::function<void(const std::string&)> sink);

// The executable's file name with extension, as it appears in each log line.
std::string ExeFileName();

} // namespace kastrel
