/*
 * Gives the intake tests a disposable folder with logging switched on, a polling wait for work
 * done on other threads, and an in-memory host. A test creates the folder object first, so that it
 * is destroyed last, sets the host's plain fields as input, runs the code and then reads the
 * recorded vectors or LogText().
 */
#pragma once
// A temporary program folder with its machine dir and log, and a command host that records.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/intake/uCommandHost.h"
#include "common/uLog.h"

namespace kastrel::client::test {

namespace fs = std::filesystem;

// Logging, the trace sink and KASTREL_MACHINE_DIR are process-wide, so keep one object alive at a
// time: the destructor of one would switch off the log of another.
class TTempHome {
public:
    explicit TTempHome(const std::string& tag) {
        dir = fs::temp_directory_path() /
              ("kastrel-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // Process ids come round again, so an earlier run may have left a folder of this name.
        fs::remove_all(dir);
        fs::create_directories(dir / "machine");
        ::setenv("KASTREL_MACHINE_DIR", (dir / "machine").c_str(), 1);
        log = std::make_unique<TLog>(dir.string(), "Dispatra_");
        InstallLogging(log.get(), nullptr, "Dispatra:");
    }
    ~TTempHome() {
        // Logging was given a raw pointer to log, so it is detached before log is destroyed, and
        // the folder goes last. The error_code overload keeps a failed removal from throwing out
        // of the destructor.
        InstallLogging(nullptr, nullptr, "Dispatra:");
        SetTraceSink(nullptr);
        log.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string LogText() const {
        // Read anew on each call; a file that cannot be opened yields an empty string, so a
        // polling caller just tries again.
        std::ifstream in(log->TodayFile(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir;
    std::unique_ptr<TLog> log;
    static inline int counter = 0;
};

// Waits for a condition with a bound; never a fixed sleep.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + bound;
    // The condition comes before the deadline check, so it runs at least once, and once more after
    // the final sleep. It is called repeatedly on the caller's thread and must do its own locking.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Only tasks is guarded by the mutex; use Tasks() while another thread may still add. The other
// fields are plain and need one thread at a time.
class TFakeHost : public ICommandHost {
public:
    TCommandSettings settings{"Room7", "10.1.1.1", "8080", "Physics", "Li", "Lecture"};
    std::string downLoadPath;
    std::string today = "2026-12-18";
    std::vector<std::string> tasks;
    std::vector<TDownLoadRequest> downloads;
    std::vector<int> notifies;
    std::vector<std::string> balloons;
    bool dialogOk = true;
    std::string dialogPath;
    bool courseListOk = true;
    std::vector<std::string> courseList;
    bool taskRunning = false;
    std::string curProcessingID;
    int percent = 0;
    std::vector<std::pair<std::string, std::string>> rows; // ProcessingID, state
    std::string trustedList;                               // empty: the WebIP of settings alone
    std::vector<std::string> ownAddresses;
    // The lambdas read the fields when called, so a test can change trustedList or settings after
    // construction. They hold this, which cannot go stale through a copy or move, as the mutex
    // member rules out both.
    TTrustedHosts trusted{[this] { return trustedList; }, [this] { return settings.WebIP; }};
    mutable std::mutex mutex;

    TCommandSettings Settings() const override { return settings; }
    std::string DownLoadPath() const override { return downLoadPath; }
    void SetDownLoadPath(const std::string& p) override { downLoadPath = p; }
    std::string Today() const override { return today; }
    void AddUploadTask(const std::string& params) override {
        std::lock_guard lock(mutex);
        tasks.push_back(params);
    }
    std::function<void()> onAsk;
    // The onAsk hook runs before the answer is read, so it can still change dialogOk or
    // dialogPath. A cancelled dialog leaves path untouched.
    bool AskDownLoadPath(std::string& path) override {
        if (onAsk) onAsk();
        if (dialogOk) path = dialogPath;
        return dialogOk;
    }
    bool FetchCourseList(const std::string&, std::vector<std::string>& paths) override {
        paths = courseList;
        return courseListOk;
    }
    void AddDownLoadItem(const TDownLoadRequest& r) override { downloads.push_back(r); }
    void PostEngineNotify(int code, long long) override { notifies.push_back(code); }
    bool TaskRunning() const override { return taskRunning; }
    std::string CurProcessingID() const override { return curProcessingID; }
    int Percent() const override { return percent; }
    // The first row with the id wins; without a match state keeps its value.
    bool FindRowState(const std::string& id, std::string& state) const override {
        for (const auto& [pid, s] : rows)
            if (pid == id) {
                state = s;
                return true;
            }
        return false;
    }
    std::vector<std::pair<std::string, std::string>> ProcessingRows() const override { return rows; }
    std::string SucceededText() const override { return "Succeeded"; }
    std::string FailedText() const override { return "Failed"; }
    void ShowBalloon(const std::string& text) override { balloons.push_back(text); }
    const TTrustedHosts& Trusted() const override { return trusted; }
    std::vector<std::string> OwnAddresses() const override { return ownAddresses; }

    std::vector<std::string> Tasks() const {
        std::lock_guard lock(mutex);
        return tasks;
    }
};

} // namespace kastrel::client::test
