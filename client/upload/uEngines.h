#pragma once
// The real engines behind the upload pipeline's interfaces.
#include <memory>
#include <optional>

#include "client/upload/uUploadHost.h"
#include "transfer/send/uCopyEngine.h"
#include "transfer/send/uOneRegistry.h"
#include "transfer/send/uSendEngine.h"

namespace kastrel::client {

class TSendEngine : public ISendEngine {
public:
    // bindIP: this PC's address the connections leave from; empty: the system's choice.
    TSendEngine(TNotifyFn notify, int codePage, TSendTimings timings = {}, std::string bindIP = "");
    void ClearFileList() override {
        FMgr.FFileList.clear();
        FMgr.FFileSizes.clear();
    }
    void AddFile(const std::string& localPath, std::int64_t size = -1) override {
        FMgr.FFileList.push_back(localPath);
        FMgr.FFileSizes.push_back(size);
    }
    void SetTotalSize(std::int64_t total) override { FMgr.FTotalSize = total; }
    void SetFolderJob(bool folder) override { FMgr.FFolderJob = folder; }
    void SetTaskKey(const std::string& key) override { FMgr.FTaskKey = key; }
    int Start(const std::string& host, const std::string& serverPath, int port,
              const std::string& localBase) override {
        return FMgr.Start(host, serverPath, port, localBase);
    }
    void Stop() override { FMgr.Stop(); }
    int Percent() const override { return FMgr.FPercent.load(); }
    std::uint64_t SentBytesTotal() const override {
        return static_cast<std::uint64_t>(FMgr.FSentEarlier.load() + FMgr.FSentBytes.load());
    }
    std::uint64_t ConfirmedFilesTotal() const override { return FMgr.FConfirmedFiles.load(); }
    std::vector<std::pair<std::string, std::string>> CheckItems(bool all) const override;
    std::string ResumeKeyOf(const std::string& localPath) const override {
        return FMgr.ResumeKeyOf(localPath);
    }
    std::string Refusal() const override { return FMgr.Refusal(); }
    TSocketMgr& Manager() { return FMgr; }

private:
    TSocketMgr FMgr;
};

class TCopyEngine : public ICopyEngine {
public:
    // Every copy goes into the task's own folder (named after its CW name), so a file there
    // that differs from its source is the task's earlier copy of a source changed since.
    explicit TCopyEngine(TNotifyFn notify) {
        FThread.emplace(std::move(notify));
        FThread->SetReplaceChanged(true);
    }
    void SetJob(const std::string& source, const std::string& target, bool pending, int mode) override {
        if (FThread) FThread->SetJob(source, target, pending, mode);
    }
    void Shutdown() override {
        if (!FThread) return;
        FThread->SetCancel(1);
        FThread.reset(); // waits for the thread
    }

private:
    std::optional<TCopyFileThread> FThread;
};

class TRegistryResumeStore : public IResumeStore {
public:
    void AddTaskKey(const std::string& key) override { TOneRegistry::AddTaskKey(key); }
    void DeleteTaskKey(const std::string& key) override { TOneRegistry::DeleteTaskKey(key); }
    void DeleteFileRecord(const std::string& fileKey) override { TOneRegistry::DeleteFileKey(fileKey); }
};

} // namespace kastrel::client
