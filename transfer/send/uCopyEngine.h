#pragma once
// Dispatra's local copy engine: one thread for the main window's life holding one job slot;
// it copies one file or a folder tree and reports NOTIFY_DONE or NOTIFY_COPY_FAILED through
// the notify callback. A copied file appears at its target only when complete.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "transfer/uNotify.h"

namespace kastrel::client {

constexpr int COPY_MODE_NONE = -1;
constexpr int COPY_MODE_FILE = 0;
constexpr int COPY_MODE_FOLDER = 1;

class TCopyFileThread {
public:
    // The thread starts at once with an empty slot.
    explicit TCopyFileThread(TNotifyFn notify);
    // Sets the cancel flag, ends the thread and waits for it.
    ~TCopyFileThread();
    TCopyFileThread(const TCopyFileThread&) = delete;
    TCopyFileThread& operator=(const TCopyFileThread&) = delete;

    // Start a copy: SetJob(source, target, true, COPY_MODE_FOLDER or COPY_MODE_FILE).
    // Reset after a result: SetJob("", "", false, COPY_MODE_NONE).
    void SetJob(const std::string& source, const std::string& target, bool pending, int mode);
    // true: a target file whose size or modification time differs from its source's is
    // replaced (a copy carries its source's time). For targets that belong to the job alone,
    // such as a task's own folder, where such a file is an earlier copy of a source that
    // changed since. false (the default): every existing target file is kept.
    void SetReplaceChanged(bool replace) { FReplaceChanged = replace; }
    // Non-zero stops a file copy under way and every later one (each counts as failed).
    void SetCancel(int value);
    bool Pending() const;

private:
    void Execute();

    TNotifyFn FNotify;
    mutable std::mutex FMutex;
    std::condition_variable FWake;
    std::string FSource;
    std::string FTarget;
    int FMode = COPY_MODE_NONE;
    bool FPending = false;
    bool FEnd = false;
    std::atomic<int> FCancel{0};
    std::atomic<bool> FReplaceChanged{false};
    std::thread FThread; // last member: starts after the slot is set up
};

} // namespace kastrel::client
