#include "common/uLog.h"

#include "common/uCodePage.h"
#include "common/uIniFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace kastrel {

void TLogClock::Now(std::string& date, std::string& time) const {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char d[16], h[16];
    std::strftime(d, sizeof d, "%Y-%m-%d", &tm);
    std::strftime(h, sizeof h, "%H:%M:%S", &tm);
    date = d;
    time = h;
}

std::string ExeFileName() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("unknown") : p.filename().string();
}

TLog::TLog(const std::string& folder, std::string filePrefix, int codePage,
           std::shared_ptr<const TLogClock> clock)
    : FPrefix(std::move(filePrefix)), FCodePage(codePage),
      FClock(clock ? std::move(clock) : std::make_shared<TLogClock>()),
      FLock(std::make_unique<TNamedLock>(LOG_LOCK_NAME)) {
    std::string f = folder;
    if (!f.empty() && (f.back() == '/' || f.back() == '\\')) f.pop_back();
    FFolder = f + "/Log";
    std::error_code ec;
    std::filesystem::create_directories(FFolder, ec);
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

void TLog::Append(const std::string& prefix, const std::string& message) {
    TNamedLockGuard guard(*FLock);
    try {
        std::string date, time;
        FClock->Now(date, time);
        std::string path = FFolder + "/" + prefix + date + ".log";
        std::string line = ExeFileName() + " ---> " + time + " " + message + "\r\n";
        try {
            line = Utf8ToCodePage(line, FCodePage);
        } catch (const std::exception&) {
            // a character the code page lacks: keep the UTF-8 bytes rather than lose the line
        }
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
        ssize_t n = ::write(fd, line.data(), line.size());
        int e = errno;
        ::close(fd);
        if (n != static_cast<ssize_t>(line.size()))
            throw std::system_error(n < 0 ? e : EIO, std::generic_category(), path);
    } catch (const std::exception& e) {
        DebugTrace(std::string("ERROR: TLog.AddLine -> ") + e.what());
    }
}

TLogFiler::TLogFiler(const std::string& folder, std::string iniPath, int codePage,
                     std::shared_ptr<const TLogClock> clock)
    : TLog(folder, "", codePage, std::move(clock)), FIniPath(std::move(iniPath)) {
    TIniFile ini(FIniPath);
    FEnabled = ini.ReadBool("Debug", "Debug", true);
    FTrackDebug = ini.ReadBool("Debug", "TrackDebug", false);
    FStoreLogStyle = static_cast<int>(ini.ReadInteger("Debug", "StoreLogStyle", 0));
}

TLogFiler::~TLogFiler() {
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
    ini.Save();
}

void TLogFiler::Log(const std::string& message) {
    if (!FEnabled) return;
    if (FStoreLogStyle == 1) {
        RawTrace(message);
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

void Trace(const std::string& line) {
    std::lock_guard<std::mutex> lk(gTraceMutex);
    std::string out = line + "\n";
    (void)!::write(STDERR_FILENO, out.data(), out.size());
    if (gTraceSink) gTraceSink(line);
}
} // namespace

void InstallLogging(TLog* programLog, TLogFiler* filer, const std::string& tracePrefix) {
    gProgramLog = programLog;
    gFiler = filer;
    std::lock_guard<std::mutex> lk(gTraceMutex);
    gTracePrefix = tracePrefix;
}

void WriteLog(const std::string& message) {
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
        std::lock_guard<std::mutex> lk(gTraceMutex);
        prefix = gTracePrefix;
    }
    Trace(prefix + message);
}

void DebugTraceLines(const std::vector<std::string>& messages) {
    if (messages.empty()) return;
    std::lock_guard<std::mutex> lk(gTraceMutex);
    std::string out;
    for (const auto& m : messages) {
        out += gTracePrefix;
        out += m;
        out += '\n';
    }
    (void)!::write(STDERR_FILENO, out.data(), out.size());
    if (gTraceSink)
        for (const auto& m : messages) gTraceSink(gTracePrefix + m);
}

void RawTrace(const std::string& message) {
    Trace(message);
}

void SetTraceSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lk(gTraceMutex);
    gTraceSink = std::move(sink);
}

} // namespace kastrel
