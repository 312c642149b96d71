/*
 * Writes messages to one file per day and, separately, sends trace lines to standard error and an
 * optional sink. WriteLog and ProgramLog find the installed writer through process-wide pointers,
 * which do not own it, so it must outlive its installation. The writer's Append takes the
 * machine-wide lock, cleans up old files when the day changes, and opens, writes and closes the
 * file for each line. An error on that path goes to the trace instead of the caller. gTraceMutex
 * guards the trace's prefix and sink; it is not recursive, which shapes how the trace functions
 * call each other.
 */
#include "common/uLog.h"

#include "common/uCodePage.h"
#include "common/uIniFile.h"
#include "common/uIniSettings.h"
#include "common/uLogText.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/platform/uFileIo.h"
#include "common/platform/uPath.h"
#include "common/platform/uSystem.h"
#include "common/platform/uTime.h"

namespace kastrel {

namespace {
void ErrorTrace(const std::string& message); // DebugTrace that ignores SetTraceToStderr
// Declared here because Append and TLogFiler::Log use the two above the trace state they work on.
void Trace(const std::string& line, bool always = false);
} // namespace

void TLogClock::Now(std::string& date, std::string& time) const {
    // One reading of the clock serves both strings, so a line at midnight cannot pair the old date
    // with the new time.
    const std::tm tm = LocalTimeOf(std::time(nullptr));
    char d[16], h[16];
    std::strftime(d, sizeof d, "%Y-%m-%d", &tm);
    std::strftime(h, sizeof h, "%H:%M:%S", &tm);
    date = d;
    time = h;
}

std::string ExeFileName() {
    const std::string exe = ExecutablePath();
    return exe.empty() ? std::string("unknown") : Utf8Of(PathOf(exe).filename());
}

int ReadLogKeepDays(const std::string& iniPath) {
    return static_cast<int>(
        ReadIntSetting(TIniFile(iniPath), "Debug", "LogKeepDays", DEFAULT_LOG_KEEP_DAYS, 0, 100000));
}

namespace {
// Days since the epoch of "yyyy-mm-dd"; false when the text is no such date.
bool DayNumber(const std::string& text, long& day) {
    int y = 0;
    unsigned m = 0, d = 0;
    char rest = 0;
    // The %c catches leftovers: "2024-01-5x" yields four items, not three, and is refused.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
        std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &rest) != 3)
        return false;
    std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
    // "2024-02-30" gets this far, but is no day of the calendar.
    if (!ymd.ok()) return false;
    day = std::chrono::sys_days(ymd).time_since_epoch().count();
    return true;
}
} // namespace

TLog::TLog(const std::string& folder, std::string filePrefix, int codePage,
           std::shared_ptr<const TLogClock> clock, int keepDays)
    : FPrefix(std::move(filePrefix)), FCodePage(codePage), FKeepDays(keepDays), FToJournal(StderrIsJournal()),
      FClock(clock ? std::move(clock) : std::make_shared<TLogClock>()),
      FLock(std::make_unique<TNamedLock>(LOG_LOCK_NAME)) {
    std::string f = folder;
    if (!f.empty() && (f.back() == '/' || f.back() == '\\')) f.pop_back();
    FFolder = f + "/Log";
    std::error_code ec;
    // A failure is not reported here; it shows when Append cannot open its file.
    std::filesystem::create_directories(PathOf(FFolder), ec);
}

TLog::~TLog() = default;

std::string TLog::Today() const {
    std::string d, t;
    FClock->Now(d, t);
    return d;
}

std::string TLog::TodayFile() const {
    return FFolder + "/" + FPrefix + Today() + ".log";
}

void TLog::AddLine(const std::string& message) {
    Append(FPrefix, message);
}

// Append calls this under the machine-wide lock. A folder that cannot be read ends the loop
// without a message.
void TLog::RemoveOldFiles(const std::string& today) {
    long now = 0;
    if (FKeepDays <= 0 || !DayNumber(today, now)) return;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(PathOf(FFolder), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = Utf8Of(it->path().filename());
        // Only this writer's own names: <prefix><yyyy-mm-dd>.log, nothing else in the folder.
        long day = 0;
        // 14 is the ten characters of the date plus ".log". An empty prefix thus matches bare
        // dates only, not the files of a writer with a prefix.
        if (name.size() != FPrefix.size() + 14 || name.compare(0, FPrefix.size(), FPrefix) != 0 ||
            name.compare(name.size() - 4, 4, ".log") != 0 || !DayNumber(name.substr(FPrefix.size(), 10), day))
            continue;
        // With 30 days to keep, a file dated 30 days before today stays and one of 31 days goes.
        if (now - day > FKeepDays) {
            std::error_code rec;
            if (std::filesystem::remove(it->path(), rec))
                DebugTrace("Removed old log file " + Utf8Of(it->path()));
            else if (rec)
                DebugTrace("Cannot remove old log file " + Utf8Of(it->path()) + ": " + rec.message());
        }
    }
}

void TLog::Append(const std::string& prefix, const std::string& rawMessage) {
    // One message is one line, whatever a caller forgot to escape.
    const std::string message = OneLine(rawMessage);
    if (FToJournal) {
        std::string out = message + "\n"; // the journal stamps time and program itself
        WriteStandardError(out);
    }
    // Taken before the clock is read, so lines from several processes enter the file in the order
    // of their times.
    TNamedLockGuard guard(*FLock);
    try {
        std::string date, time;
        FClock->Now(date, time);
        if (date != FCheckedDay) {
            // Set before the cleaning, so a removal that fails is not tried again for each line,
            // but on the next day or after a restart.
            FCheckedDay = date;
            RemoveOldFiles(date);
        }
        std::string path = FFolder + "/" + prefix + date + ".log";
        std::string line = ExeFileName() + " ---> " + time + " " + message + "\r\n";
        try {
            line = Utf8ToCodePage(line, FCodePage);
        } catch (const std::exception&) {
            // a character the code page lacks: keep the UTF-8 bytes rather than lose the line
        }
        int fd = OpenFile(path, TFileMode::Append);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
        long long n = WriteFd(fd, line.data(), line.size());
        // Saved before CloseFd, which may change errno. A short write need not set errno, so it is
        // reported as EIO.
        int e = errno;
        CloseFd(fd);
        if (n != static_cast<long long>(line.size()))
            throw std::system_error(n < 0 ? e : EIO, std::generic_category(), path);
    } catch (const std::exception& e) {
        // The only sign of a lost line: written whatever TrackDebug says.
        ErrorTrace(std::string("ERROR: TLog.AddLine -> ") + e.what());
    }
}

TLogFiler::TLogFiler(const std::string& folder, std::string iniPath, int codePage,
                     std::shared_ptr<const TLogClock> clock)
    : TLog(folder, "", codePage, std::move(clock)), FIniPath(std::move(iniPath)) {
    TIniFile ini(FIniPath);
    FEnabled = ReadBoolSetting(ini, "Debug", "Debug", true);
    FTrackDebug = ReadBoolSetting(ini, "Debug", "TrackDebug", false);
    // Any style other than 1 writes the file, so every whole number is a usable value.
    FStoreLogStyle = static_cast<int>(ReadIntSetting(ini, "Debug", "StoreLogStyle", 0, INT32_MIN, INT32_MAX));
    // The base class started with the default number of days; no line is written before this
    // replaces it.
    SetKeepDays(ReadLogKeepDays(FIniPath));
}

TLogFiler::~TLogFiler() {
    // An exception that left the destructor would end the program.
    try {
        SaveOptions();
    } catch (const std::exception& e) {
        DebugTrace(std::string("cannot write the Debug options to ") + FIniPath + ": " + e.what());
    }
}

void TLogFiler::SaveOptions() const {
    TIniFile ini(FIniPath); // re-read so that other sections written meanwhile survive
    ini.WriteBool("Debug", "Debug", FEnabled);
    ini.WriteBool("Debug", "TrackDebug", FTrackDebug);
    ini.WriteInteger("Debug", "StoreLogStyle", FStoreLogStyle);
    ini.WriteInteger("Debug", "LogKeepDays", KeepDays());
    ini.Save();
}

void TLogFiler::Log(const std::string& message) {
    if (!FEnabled) return;
    if (FStoreLogStyle == 1) {
        // No file is touched in this style, and the line carries no trace prefix.
        Trace(message, true); // the log itself goes to standard error in this style
        return;
    }
    Append("", message);
}

namespace {
std::atomic<TLog*> gProgramLog{nullptr};
std::atomic<TLogFiler*> gFiler{nullptr};
std::mutex gTraceMutex;
std::string gTracePrefix;
std::function<void(const std::string&)> gTraceSink;
std::atomic<bool> gTraceToStderr{true};
// Mirrors whether gTraceSink is set, so that TraceWanted can ask without taking gTraceMutex.
std::atomic<bool> gTraceSinkSet{false};

void Trace(const std::string& line, bool always) {
    std::lock_guard<std::mutex> lk(gTraceMutex);
    if (always || gTraceToStderr.load()) {
        std::string out = OneLine(line) + "\n";
        WriteStandardError(out);
    }
    // The sink runs under gTraceMutex, so it must not trace or call SetTraceSink itself. It gets
    // the text before control characters are escaped.
    if (gTraceSink) gTraceSink(line);
}
} // namespace

void InstallLogging(TLog* programLog, TLogFiler* filer, const std::string& tracePrefix) {
    gProgramLog = programLog;
    gFiler = filer;
    {
        // Released before the flush below: a report whose log write fails is traced, and tracing
        // takes this mutex.
        std::lock_guard<std::mutex> lk(gTraceMutex);
        gTracePrefix = tracePrefix;
    }
    // Settings read before the log existed are reported now.
    if (LoggingInstalled()) FlushSettingReports();
}

bool LoggingInstalled() {
    return gFiler.load() != nullptr || gProgramLog.load() != nullptr;
}

void WriteLog(const std::string& message) {
    // An installed filer has the last word: with its Debug option off the message is dropped, not
    // passed to the program log. With neither installed it is dropped too.
    if (TLogFiler* f = gFiler.load()) {
        f->Log(message);
    } else if (TLog* l = gProgramLog.load()) {
        l->AddLine(message);
    }
}

void ProgramLog(const std::string& message) {
    if (TLog* l = gProgramLog.load()) l->AddLine(message);
}

void DebugTrace(const std::string& message) {
    std::string prefix;
    {
        // Copied and released first, since Trace locks the same mutex.
        std::lock_guard<std::mutex> lk(gTraceMutex);
        prefix = gTracePrefix;
    }
    Trace(prefix + message);
}

namespace {
void ErrorTrace(const std::string& message) {
    std::string prefix;
    {
        std::lock_guard<std::mutex> lk(gTraceMutex);
        prefix = gTracePrefix;
    }
    Trace(prefix + message, true);
}
} // namespace

void SetTraceToStderr(bool on) {
    gTraceToStderr = on;
}

bool TraceWanted() {
    // Relaxed order is enough: a thread that sees a switch late gains or misses a few lines, and
    // no other data hangs on these flags.
    return gTraceToStderr.load(std::memory_order_relaxed) || gTraceSinkSet.load(std::memory_order_relaxed);
}

void DebugTraceLines(const std::vector<std::string>& messages) {
    if (messages.empty()) return;
    // Held for the whole batch, so no other thread's trace falls in between. This is also why
    // gTracePrefix is read directly and Trace is not called.
    std::lock_guard<std::mutex> lk(gTraceMutex);
    std::string out;
    for (const auto& m : messages) {
        out += gTracePrefix;
        out += OneLine(m);
        out += '\n';
    }
    if (gTraceToStderr.load()) WriteStandardError(out);
    if (gTraceSink)
        for (const auto& m : messages) gTraceSink(gTracePrefix + m);
}

void RawTrace(const std::string& message) {
    Trace(message); // debug output like any trace line: the journal gets it only when asked
}

void SetTraceSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lk(gTraceMutex);
    gTraceSink = std::move(sink);
    // An empty function removes the sink and clears the flag.
    gTraceSinkSet = static_cast<bool>(gTraceSink);
}

} // namespace kastrel
