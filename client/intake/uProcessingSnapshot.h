#pragma once
// A copy of what "/CheckProcessing" reads, taken on the main thread whenever the rows change,
// so that the HTTP threads answer from it without waiting for a main thread that may be busy
// (with a CMS request, say).
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/intake/uCommandHost.h"

namespace kastrel::client {

class TProcessingSnapshot : public IProcessingRows {
public:
    TProcessingSnapshot() = default;
    explicit TProcessingSnapshot(const ICommandHost& host); // main thread

    bool TaskRunning() const override { return FTaskRunning; }
    std::string CurProcessingID() const override { return FCurProcessingID; }
    int Percent() const override { return FPercent; }
    bool FindRowState(const std::string& processingID, std::string& state) const override;
    std::string SucceededText() const override { return FSucceeded; }
    std::string FailedText() const override { return FFailed; }

private:
    bool FTaskRunning = false;
    std::string FCurProcessingID;
    int FPercent = 0;
    std::vector<std::pair<std::string, std::string>> FRows;
    const ICommandHost* FShared = nullptr; // answers FindRowState itself (it outlives the intake)
    std::string FSucceeded, FFailed;
};

// The latest snapshot, published by the main thread and read by any thread.
class TSnapshotHolder {
public:
    void Publish(std::shared_ptr<const TProcessingSnapshot> snapshot);
    std::shared_ptr<const TProcessingSnapshot> Latest() const; // never null

private:
    mutable std::mutex FMutex;
    std::shared_ptr<const TProcessingSnapshot> FLatest = std::make_shared<TProcessingSnapshot>();
};

} // namespace kastrel::client
