/*
 * Implements the host and engine interfaces without timers, sockets, copying or a database:
 * arguments land in public fields, and answers come from fields that a test sets beforehand. The
 * throwOn switches make single calls fail. The host and the resume store can write to one list of
 * steps, which shows the order of calls across both. A temporary folder per test serves the code
 * that needs real files.
 */
#pragma once
// Small stand-ins for the main controller and the engines, for tests of the upload logic on
// its own. Every call is written down so a test can state what happened.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "client/upload/uUploadHost.h"
#include "tests/support/uEnv.h"

namespace kastrel::testing {

class TFakeHost : public client::IUploadHost {
public:
    void SetSelectTimer(bool on) override { selectTimer = on; }
    void SetProgressTimer(bool on) override { progressTimer = on; }
    void ShowBalloon(const std::string& text) override { balloons.push_back(text); }
    void PostUploadStart() override { ++uploadStarts; }
    bool Editing() const override { return editing; }
    std::chrono::system_clock::time_point Now() const override { return now; }
    // Recorded twice: programs keeps the command line, steps its place among the flushes and key
    // deletions.
    void StartProgram(const std::string& cmd) override {
        programs.push_back(cmd);
        steps.push_back("program");
    }
    // The state is asked for at the moment of the flush, so the step shows what the row held then
    // and not what it holds at the end of the test.
    void FlushTaskFile() override { steps.push_back("flush " + flushedState()); }

    // What the registration did, in order, and the row state the task file got at each flush.
    std::vector<std::string> steps;
    // The default returns an empty text, so a test that does not care about the row state can
    // flush without setting it; calling an empty std::function would throw.
    std::function<std::string()> flushedState = [] { return std::string(); };
    bool selectTimer = true;
    bool progressTimer = false;
    bool editing = false;
    int uploadStarts = 0;
    std::vector<std::string> balloons;
    std::vector<std::string> programs;
    // Reads 06:30:05 in UTC and stands still until a test moves it. Tests that compare time text
    // have to fix the time zone first.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1381818605);
};

class TFakeSender : public client::ISendEngine {
public:
    void ClearFileList() override {
        // Throws before the list is touched, so the old files are still there after a failed
        // clear.
        if (throwOnClear) throw std::runtime_error("list busy");
        files.clear();
    }
    void AddFile(const std::string& p, std::int64_t = -1) override { files.push_back(p); }
    void SetTotalSize(std::int64_t t) override { total = t; }
    void SetFolderJob(bool f) override { folderJob = f; }
    void SetTaskKey(const std::string& k) override { taskKey = k; }
    int Start(const std::string& h, const std::string& sp, int p, const std::string& lb) override {
        // Throws before anything is recorded: after a failed start, starts and the connection
        // fields keep their earlier values.
        if (throwOnStart) throw std::runtime_error("no socket");
        host = h;
        serverPath = sp;
        port = p;
        localBase = lb;
        ++starts;
        return startResult;
    }
    void Stop() override { ++stops; }
    int Percent() const override { return percent; }
    std::vector<std::pair<std::string, std::string>> CheckItems(bool all) const override {
        return all ? allItems : resumedItems;
    }
    // With the task key "K" the file "a.mp4" gets the key "K\a.mp4", so the key depends on the
    // last SetTaskKey.
    std::string ResumeKeyOf(const std::string& p) const override { return taskKey + "\\" + p; }
    std::string Refusal() const override { return refusal; }

    std::vector<std::pair<std::string, std::string>> resumedItems, allItems;
    std::vector<std::string> files;
    // -1 tells a total that was not set from a total of 0.
    std::int64_t total = -1;
    bool folderJob = false;
    std::string taskKey, host, serverPath, localBase, refusal;
    int port = 0, starts = 0, stops = 0, startResult = 0, percent = 0;
    bool throwOnStart = false;
    bool throwOnClear = false;
};

class TFakeCopier : public client::ICopyEngine {
public:
    struct TJob {
        std::string source, target;
        bool pending;
        int mode;
    };
    void SetJob(const std::string& s, const std::string& t, bool p, int m) override {
        jobs.push_back({s, t, p, m});
    }
    std::vector<TJob> jobs;
};

class TFakeResume : public client::IResumeStore {
public:
    void AddTaskKey(const std::string& k) override {
        // The throw comes first, so added lists just the keys whose call succeeded.
        if (throwOnAdd) throw std::runtime_error("database is locked");
        added.push_back(k);
    }
    void DeleteTaskKey(const std::string& k) override {
        // Written before the possible throw: a failed deletion shows up in steps but not in
        // deleted.
        if (steps) steps->push_back("delete key");
        if (throwOnDelete) throw std::runtime_error("database or disk is full");
        deleted.push_back(k);
    }
    // Not owned, and null means no steps are recorded. A test points it at TFakeHost::steps to get
    // one common order; that list must outlive the calls.
    std::vector<std::string>* steps = nullptr;
    void DeleteFileRecord(const std::string& k) override { droppedFiles.push_back(k); }
    std::vector<std::string> added, deleted, droppedFiles;
    bool throwOnAdd = false, throwOnDelete = false;
};

// A fresh folder per test, removed afterwards; KASTREL_MACHINE_DIR points into it.
class TTempFolder {
public:
    // Needs a running test, whose suite and name go into the path; the process id keeps parallel
    // runs apart. Two objects in the same test would share one folder, and the second would empty
    // it.
    TTempFolder() {
        auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        FPath =
            (std::filesystem::temp_directory_path() / ("kastrel-" + std::string(info->test_suite_name()) +
                                                       "-" + info->name() + "-" + std::to_string(getpid())))
                .string();
        std::filesystem::remove_all(FPath);
        std::filesystem::create_directories(FPath + "/machine");
        kastrel::testing::SetEnv("KASTREL_MACHINE_DIR", (FPath + "/machine").c_str());
    }
    ~TTempFolder() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
    }
    const std::string& Path() const { return FPath; }
    // Joins the path and creates nothing.
    std::string Sub(const std::string& rel) const { return FPath + "/" + rel; }

private:
    std::string FPath;
};

} // namespace kastrel::testing
