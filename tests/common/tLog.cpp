/*
 * Checks the daily log files, the ini-driven log, the removal of old files and the copies sent to
 * the trace and to standard error, using real files in a folder per test. Most tests hand a fixed
 * clock to a TLog or TLogFiler, write a few lines and compare what Lines reads back from the dated
 * file. The trace sink, the installed logs, the environment and the standard error descriptor
 * belong to the whole process, so a test that changes them has to mind what later tests inherit. A
 * TLogFiler also writes its ini when it is destroyed, which is why several tests close it in a
 * block before they look at the results.
 */
#include "common/uIniFile.h"
#include "common/uLog.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kastrel;
namespace fs = std::filesystem;

namespace {

// The log holds this clock through a shared pointer and the test keeps another, so changing date
// or time moves the day under a log that is already open.
struct TFixedClock : TLogClock {
    std::string date = "2026-01-02";
    std::string time = "08:09:10";
    void Now(std::string& d, std::string& t) const override {
        d = date;
        t = time;
    }
};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test runs going on at the same time out of each
        // other's folders.
        dir = fs::temp_directory_path() / ("kastrel-log-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "machine");
        ::setenv("KASTREL_MACHINE_DIR", (dir / "machine").c_str(), 1);
    }
    void TearDown() override {
        // The sinks set by the tests capture local variables by reference, and those are gone by
        // now. The sink must go before anything traces again.
        SetTraceSink(nullptr);
        fs::remove_all(dir);
    }
    // Splits a file at CR LF and returns the lines without it. An unfinished last line is marked,
    // so "a\r\nb" gives "a" and "b<torn>" and cannot pass for a whole line. A file that cannot be
    // opened gives no lines.
    static std::vector<std::string> Lines(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string all = ss.str();
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < all.size()) {
            size_t e = all.find("\r\n", pos);
            if (e == std::string::npos) {
                out.push_back(all.substr(pos) + "<torn>");
                break;
            }
            out.push_back(all.substr(pos, e - pos));
            pos = e + 2;
        }
        return out;
    }
    fs::path dir;
};

} // namespace

TEST_F(LogTest, LineFormatFileNameAndTrailingSeparator) {
    auto clock = std::make_shared<TFixedClock>();
    TLog a(dir.string() + "/", "Dispatra_", 65001, clock);
    TLog b(dir.string(), "Dispatra_", 65001, clock);
    EXPECT_EQ(a.Folder(), b.Folder());
    a.AddLine("first");
    b.AddLine("上传 second");
    auto lines = Lines(dir / "Log" / "Dispatra_2026-01-02.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "test_common ---> 08:09:10 first");
    EXPECT_EQ(lines[1], "test_common ---> 08:09:10 上传 second");
}

TEST_F(LogTest, NewDayStartsNewFile) {
    auto clock = std::make_shared<TFixedClock>();
    TLog log(dir.string(), "Receptra_", 65001, clock);
    log.AddLine("before midnight");
    // The same log object stays in use over the change of date, so the file name has to be worked
    // out for each line and not once at construction.
    clock->date = "2026-01-03";
    clock->time = "00:00:01";
    log.AddLine("after midnight");
    EXPECT_EQ(Lines(dir / "Log" / "Receptra_2026-01-02.log").size(), 1u);
    auto next = Lines(dir / "Log" / "Receptra_2026-01-03.log");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0], "test_common ---> 00:00:01 after midnight");
}

TEST_F(LogTest, WriteFailureGoesToTraceOnly) {
    auto clock = std::make_shared<TFixedClock>();
    TLog log(dir.string(), "Dispatra_", 65001, clock);
    // Opening a folder for writing fails for every user, root included, whereas permission bits
    // would not stop root.
    fs::create_directories(dir / "Log" / "Dispatra_2026-01-02.log"); // a folder where the file should be
    std::vector<std::string> traces;
    std::mutex m;
    SetTraceSink([&](const std::string& l) {
        std::lock_guard<std::mutex> lk(m);
        traces.push_back(l);
    });
    // No log is installed here, only the prefix that the trace line must begin with. The call at
    // the end of the test clears it again.
    InstallLogging(nullptr, nullptr, "Dispatra:");
    EXPECT_NO_THROW(log.AddLine("lost"));
    ASSERT_EQ(traces.size(), 1u);
    // Searching backwards from position 0 can only match at the start, so this is a test for a
    // prefix. The rest of the message is left open.
    EXPECT_EQ(traces[0].rfind("Dispatra:ERROR: TLog.AddLine -> ", 0), 0u) << traces[0];
    InstallLogging(nullptr, nullptr, "");
}

TEST_F(LogTest, ProcessesAndThreadsNeverInterleave) {
    // Four processes with four threads each write long lines at once; every line must come
    // out whole and every line must be there.
    const int kProcs = 4, kThreads = 4, kLines = 400;
    const std::string pad(300, 'x');
    // Each process builds its own TLog after the fork, so the writers share nothing but the file
    // on disk. No clock is passed, and the lines therefore carry the real time.
    auto writeLines = [&](int proc) {
        TLog log(dir.string(), "Dispatra_");
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t)
            ts.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i)
                    log.AddLine("p" + std::to_string(proc) + " t" + std::to_string(t) + " n" +
                                std::to_string(i) + " " + pad);
            });
        for (auto& th : ts) th.join();
    };
    std::vector<pid_t> kids;
    for (int p = 1; p < kProcs; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child leaves through _exit so that it runs neither the rest of the test nor
            // TearDown, which would delete the folder while the others still write to it.
            writeLines(p);
            ::_exit(0);
        }
        kids.push_back(pid);
    }
    // The parent takes its turn as writer 0 only after the last fork, so none of its writer
    // threads exist while it forks, and it still writes alongside the children.
    writeLines(0);
    for (pid_t k : kids) {
        int status = 0;
        ::waitpid(k, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // This log writes nothing; it only supplies the name of today's file, which the test cannot
    // know without a fixed clock.
    TLog probe(dir.string(), "Dispatra_");
    auto lines = Lines(probe.TodayFile());
    // 4 processes times 4 threads times 400 lines make 6400. A lost line lowers the count, and two
    // lines run together fail the pattern below.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kProcs * kThreads * kLines));
    std::regex shape("test_common ---> \\d\\d:\\d\\d:\\d\\d p(\\d) t(\\d) n(\\d+) x{300}");
    std::vector<int> next(kProcs * kThreads, 0);
    for (const auto& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, shape)) << l.substr(0, 80);
        // Gives each writer a slot of its own: process 2, thread 3 is 2 * 4 + 3 = 11. The slot
        // holds the number expected next from that writer, starting at 0.
        int who = std::stoi(m[1]) * kThreads + std::stoi(m[2]);
        EXPECT_EQ(std::stoi(m[3]), next[who]++); // each writer's lines stay in order
    }
}

TEST_F(LogTest, FilerOptions) {
    std::string ini = (dir / "Receptra.ini").string();
    auto clock = std::make_shared<TFixedClock>();
    std::vector<std::string> traces;
    SetTraceSink([&](const std::string& l) { traces.push_back(l); });

    { // no Debug section: file log on, and the defaults are written back at the end
        TLogFiler f(dir.string(), ini, 65001, clock);
        f.Log("to file");
    }
    EXPECT_EQ(Lines(dir / "Log" / "2026-01-02.log").size(), 1u);
    TIniFile written(ini);
    // The fallback is an empty string, so a key that was not written back cannot pass as its
    // default.
    EXPECT_EQ(written.ReadString("Debug", "Debug", ""), "1");
    EXPECT_EQ(written.ReadString("Debug", "TrackDebug", ""), "0");
    EXPECT_EQ(written.ReadString("Debug", "StoreLogStyle", ""), "0");

    {
        // With StoreLogStyle=1 the message goes to the trace instead of the file, and without
        // program name or time.
        std::ofstream(ini) << "[Debug]\nDebug=1\nTrackDebug=1\nStoreLogStyle=1\n[Upload]\nPort=1010\n";
        TLogFiler f(dir.string(), ini, 65001, clock);
        f.Log("bare message");
    }
    EXPECT_EQ(Lines(dir / "Log" / "2026-01-02.log").size(), 1u); // nothing more on disk
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0], "bare message");
    EXPECT_EQ(TIniFile(ini).ReadString("Upload", "Port", ""), "1010"); // other sections survive
    EXPECT_EQ(TIniFile(ini).ReadString("Debug", "TrackDebug", ""), "1");

    {
        std::ofstream(ini) << "[Debug]\nDebug=0\nStoreLogStyle=0\n";
        // Debug=0 turns the log off altogether: below, neither the file nor the list of traces has
        // grown.
        TLogFiler f(dir.string(), ini, 65001, clock);
        f.Log("nowhere");
    }
    EXPECT_EQ(Lines(dir / "Log" / "2026-01-02.log").size(), 1u);
    EXPECT_EQ(traces.size(), 1u);
}

TEST_F(LogTest, ShortcutsRouteByProgram) {
    auto clock = std::make_shared<TFixedClock>();
    std::string ini = (dir / "Receptra.ini").string();
    TLog program(dir.string(), "Receptra_", 65001, clock);
    TLogFiler filer(dir.string(), ini, 65001, clock);
    InstallLogging(&program, &filer, "Receptra:");
    WriteLog("engine line");
    ProgramLog("TAcptThread.Create Begin");
    // With both logs installed, WriteLog went to the filer and ProgramLog to the program's log.
    // Without a filer WriteLog falls back to the program's log, which ends up with two lines
    // against the filer's one.
    InstallLogging(&program, nullptr, "Dispatra:");
    WriteLog("client line");
    // The logs are locals installed by address, so they have to be taken out before the test
    // returns.
    InstallLogging(nullptr, nullptr, "");
    EXPECT_EQ(Lines(dir / "Log" / "2026-01-02.log").size(), 1u);
    auto prog = Lines(dir / "Log" / "Receptra_2026-01-02.log");
    ASSERT_EQ(prog.size(), 2u);
    EXPECT_EQ(prog[1], "test_common ---> 08:09:10 client line");
}

TEST_F(LogTest, OldDailyFilesOfTheWriterGoOnTheFirstLineOfEachDay) {
    auto clock = std::make_shared<TFixedClock>(); // 2026-01-02
    fs::create_directories(dir / "Log");
    // With 30 days kept on 2026-01-02 the oldest file allowed is that of 2025-12-03. The names
    // after the first two must survive this writer whatever their date: another prefix, no prefix,
    // a month 13, an extra ending, no date at all.
    const char* names[] = {"Receptra_2025-12-02.log", // 31 days old: removed
                           "Receptra_2025-12-03.log", // 30 days: kept until the day after
                           "Dispatra_2020-01-01.log",     "2020-01-01.log", "Receptra_2020-13-01.log",
                           "Receptra_2020-01-01.log.bak", "notes.txt"};
    for (const char* n : names) std::ofstream(dir / "Log" / n) << "x";
    {
        // Zero days to keep means that nothing is removed, not that everything is.
        TLog keepAll(dir.string(), "Receptra_", 65001, clock, 0);
        keepAll.AddLine("nothing removed");
        EXPECT_TRUE(fs::exists(dir / "Log" / "Receptra_2025-12-02.log"));
    }
    TLog log(dir.string(), "Receptra_", 65001, clock, 30);
    log.AddLine("first of the day");
    EXPECT_FALSE(fs::exists(dir / "Log" / "Receptra_2025-12-02.log"));
    // Starts at 1 because names[0] is the one file that had to go.
    for (std::size_t i = 1; i < std::size(names); ++i)
        EXPECT_TRUE(fs::exists(dir / "Log" / names[i])) << names[i];
    // The 2025-12-03 file is now 31 days old. The log is still the same object, so the clean-up
    // has to run again on the new day's first line.
    clock->date = "2026-01-03";
    log.AddLine("next day");
    EXPECT_FALSE(fs::exists(dir / "Log" / "Receptra_2025-12-03.log"));
    EXPECT_TRUE(fs::exists(dir / "Log" / "Receptra_2026-01-02.log"));

    // The server's option log keeps its own names, with the days from its ini.
    std::string ini = (dir / "Receptra.ini").string();
    // The clock stands at 2026-01-03, so one day kept spares 2026-01-02. Only names that are a
    // bare date belong to the filer, which is why the old Dispatra_ file stays.
    std::ofstream(ini) << "[Debug]\nLogKeepDays=1\n";
    std::ofstream(dir / "Log" / "2026-01-02.log") << "x"; // one day old: kept
    {
        TLogFiler f(dir.string(), ini, 65001, clock);
        f.Log("filer line");
    }
    EXPECT_FALSE(fs::exists(dir / "Log" / "2020-01-01.log"));
    EXPECT_TRUE(fs::exists(dir / "Log" / "2026-01-02.log"));
    EXPECT_TRUE(fs::exists(dir / "Log" / "Dispatra_2020-01-01.log"));
    EXPECT_EQ(TIniFile(ini).ReadString("Debug", "LogKeepDays", ""), "1");
    // A negative count is not taken as a number of days; the default is used instead.
    std::ofstream(ini) << "[Debug]\nLogKeepDays=-5\n";
    EXPECT_EQ(ReadLogKeepDays(ini), DEFAULT_LOG_KEEP_DAYS);
}

TEST_F(LogTest, EachLineAlsoGoesToStandardErrorWhenThatIsTheJournal) {
    auto clock = std::make_shared<TFixedClock>();
    const fs::path journal = dir / "journal";
    // Keeps a second descriptor for the real standard error, so that it can be put back once the
    // test has pointed descriptor 2 at its own file.
    int saved = ::dup(STDERR_FILENO);
    int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    struct stat st {};
    ::fstat(STDERR_FILENO, &st);
    // systemd describes the journal stream in JOURNAL_STREAM as device:inode. The log should write
    // there only if its standard error is that very file, so the inode plus one stands for an
    // inherited variable whose stream was redirected since.
    const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    for (const std::string& stream : {other, mine}) {
        ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
        TLog log(dir.string(), "Receptra_", 65001, clock);
        log.AddLine("line for " + stream);
    }
    ::unsetenv("JOURNAL_STREAM");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::ifstream in(journal);
    std::stringstream text;
    text << in.rdbuf();
    // Only the matching round leaves a line, and it is the bare message without program name or
    // time.
    EXPECT_EQ(text.str(), "line for " + mine + "\n");
    EXPECT_EQ(Lines(dir / "Log" / "Receptra_2026-01-02.log").size(), 2u); // the files stay as they are
}

// The lines sent to the debug output without a prefix (row states, task indexes) reach standard
// error, and so the journal, only when the trace is asked for; the log written in the
// standard-error style always does. A sink sees the debug lines either way.
TEST_F(LogTest, UnprefixedDebugLinesAreTracedOnlyWhenAskedTheStderrStyleLogAlways) {
    auto clock = std::make_shared<TFixedClock>();
    const std::string ini = (dir / "Dispatra.ini").string();
    std::ofstream(ini) << "[Debug]\nDebug=1\nStoreLogStyle=1\n";
    std::vector<std::string> traces;
    SetTraceSink([&](const std::string& l) { traces.push_back(l); });
    const fs::path err = dir / "stderr";
    int saved = ::dup(STDERR_FILENO);
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    {
        TLogFiler filer(dir.string(), ini, 65001, clock);
        SetTraceToStderr(false);
        // Sent while the trace to standard error is off: the sink gets this line, but the file
        // behind standard error must not.
        RawTrace("State:quiet");
        filer.Log("log line");
        SetTraceToStderr(true);
        RawTrace("State:asked");
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "log line\nState:asked\n");
    EXPECT_EQ(traces, (std::vector<std::string>{"State:quiet", "log line", "State:asked"}));
}
