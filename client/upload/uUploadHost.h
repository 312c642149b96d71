#pragma once
// What the upload logic needs from around it: the owner's timers, balloon, clock and posted
// messages, and the engines. The main controller implements these over its QTimers and the
// real engines; tests put small fakes in their place.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "transfer/uNotify.h"

namespace kastrel::client {

class IUploadHost {
public:
    virtual ~IUploadHost() = default;
    virtual void SetSelectTimer(bool enabled) = 0;   // tmrSelectInfo
    virtual void SetProgressTimer(bool enabled) = 0; // tmrUploadProcessing
    virtual void ShowBalloon(const std::string& text) = 0;
    virtual void PostUploadStart() = 0; // WM_UPLOAD_START, handled after the current handler returns
    virtual bool Editing() const = 0;   // FEditing: the edit dialog is open
    virtual std::chrono::system_clock::time_point Now() const = 0;
    // Starts a program without waiting for it; the first word is the program, the rest its
    // arguments split at blanks. Never through a shell.
    virtual void StartProgram(const std::string& commandLine) = 0;
    // Writes the task file now rather than at the end of this turn of the event loop: for a
    // change that must be on disk before the next step (a registered row, before its source
    // is deleted).
    virtual void FlushTaskFile() {}
};

// The sending engine as the upload pipeline drives it.
class ISendEngine {
public:
    virtual ~ISendEngine() = default;
    virtual void ClearFileList() = 0;
    // size: what the caller measured when listing it (-1: not measured).
    virtual void AddFile(const std::string& localPath, std::int64_t size = -1) = 0;
    virtual void SetTotalSize(std::int64_t total) = 0;
    virtual void SetFolderJob(bool folder) = 0;
    virtual void SetTaskKey(const std::string& key) = 0;
    // 0 connected and sending, 1 no connection; throws when no socket can be made.
    virtual int Start(const std::string& host, const std::string& serverPath, int port,
                      const std::string& localBase) = 0;
    virtual void Stop() = 0;
    virtual int Percent() const = 0;
    // Over the program's life, for the metrics: bytes handed to the socket (may lag by the
    // last moment of a job when a new one starts) and files the server confirmed.
    virtual std::uint64_t SentBytesTotal() const { return 0; }
    virtual std::uint64_t ConfirmedFilesTotal() const { return 0; }
    // The files of the job just done worth a delivery check (all of them when all): each
    // local path with the target path it was sent to.
    virtual std::vector<std::pair<std::string, std::string>> CheckItems(bool all) const {
        (void)all;
        return {};
    }
    // What the server said when it refused the job just ended; empty when it refused nothing.
    virtual std::string Refusal() const { return ""; }
    // The resume-store key of a listed file.
    virtual std::string ResumeKeyOf(const std::string& localPath) const {
        (void)localPath;
        return "";
    }
};

class ICopyEngine {
public:
    virtual ~ICopyEngine() = default;
    virtual void SetJob(const std::string& source, const std::string& target, bool pending, int mode) = 0;
    // Cancels a copy under way and ends the copy thread; later jobs are ignored.
    virtual void Shutdown() {}
};

class IResumeStore {
public:
    virtual ~IResumeStore() = default;
    virtual void AddTaskKey(const std::string& key) = 0;
    virtual void DeleteTaskKey(const std::string& key) = 0;
    // Drops the record of one file, so that the next attempt sends it from its first byte.
    virtual void DeleteFileRecord(const std::string& fileKey) { (void)fileKey; }
};

} // namespace kastrel::client
