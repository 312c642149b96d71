/*
 * Lets a test drive the asynchronous engine as if it were a plain call. A test first makes a
 * TDownTemp, then a TEngineProbe, whose Run starts the job and blocks until a callback stores an
 * outcome code. The callbacks and the waiting test share the stored results under one mutex.
 */
#pragma once
// Shared pieces of the download tests: a fresh folder (and machine dir) per test, files of
// a known pattern, and an engine whose outcome a test waits for.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/download/uDownLoadMgr.h"
#include "common/platform/uPath.h"
#include "common/platform/uSystem.h"
#include "common/uFileUtil.h"
#include "tests/support/uEnv.h"

namespace kastrel::testing {

// The path is built from the suite, the test and the process id, so tests running side by side do
// not meet. Use one per test: a second one in the same test gets the same path and empties it.
class TDownTemp {
public:
    TDownTemp() {
        auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        FPath =
            std::filesystem::temp_directory_path() / ("kastrel-" + std::string(info->test_suite_name()) +
                                                      "-" + info->name() + "-" + std::to_string(ProcessId()));
        std::filesystem::remove_all(FPath);
        std::filesystem::create_directories(FPath / "machine");
        SetEnv("KASTREL_MACHINE_DIR", Utf8Of(FPath / "machine").c_str());
    }
    ~TDownTemp() {
        // The error_code form does not throw on a failed removal, such as a file still open on
        // Windows; an exception leaving a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
    }
    std::filesystem::path operator/(const std::string& rel) const { return FPath / PathOf(rel); }
    const std::filesystem::path& Path() const { return FPath; }

private:
    std::filesystem::path FPath;
};

inline std::string Pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    // i * 31 alone repeats every 256 bytes; i / 4093 breaks that. With seed 1, byte 0 is 7 and
    // byte 4096 is 0 + 1 + 7 = 8, so a block written at the wrong offset shows up in a comparison.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 4093 + seed * 7) & 0xFF);
    return s;
}

inline void WriteBytes(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // the caller goes on.
    std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string ReadBytes(const std::filesystem::path& p) {
    return kastrel::ReadFile(Utf8Of(p));
}

// An engine with its outcome and reports captured.
class TEngineProbe {
public:
    explicit TEngineProbe(client::TDownLoadTiming timing = {}) {
        engine = std::make_unique<client::TDownLoadMgr>(
            [this](int code, const std::string& file) {
                std::lock_guard<std::mutex> l(FMutex);
                codes.push_back(code);
                files.push_back(file);
                FCv.notify_all();
            },
            [this](const std::string& url) {
                std::lock_guard<std::mutex> l(FMutex);
                reports.push_back(url);
            },
            timing);
    }
    // Starts a job of the files with their total size; waits (bounded) for the outcome.
    int Run(const std::filesystem::path& folder, const std::string& baseUrl,
            const std::vector<std::string>& fileList, long long total, const std::string& recordID = "",
            int boundMs = 20000) {
        engine->FFileList = fileList;
        engine->FTotalSize = total;
        engine->StartDownLoad(Utf8Of(folder) + "/", baseUrl, recordID, "127.0.0.1", "80");
        std::unique_lock<std::mutex> l(FMutex);
        // The condition is tested before sleeping, so an outcome that came early is not missed.
        // Codes are not cleared between runs, so each job needs its own probe.
        if (!FCv.wait_for(l, std::chrono::milliseconds(boundMs), [this] { return !codes.empty(); }))
            return -1;
        int code = codes.back();
        // Released before StopDownLoad, so a callback that arrives during the stop can still take
        // the mutex.
        l.unlock();
        engine->StopDownLoad();
        return code;
    }
    std::vector<std::string> Reports() {
        std::lock_guard<std::mutex> l(FMutex);
        return reports;
    }
    std::string LastFile() {
        std::lock_guard<std::mutex> l(FMutex);
        return files.empty() ? "" : files.back();
    }

    std::unique_ptr<client::TDownLoadMgr> engine;

private:
    std::mutex FMutex;
    std::condition_variable FCv;
    std::vector<int> codes;
    std::vector<std::string> files, reports;
};

} // namespace kastrel::testing
