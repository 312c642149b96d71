/*
 * Copies the host's progress values at construction, and its rows too unless the host shares its
 * row states; lookups then go to the live host. Publishing replaces the pointer under a mutex, and
 * a reader's shared pointer keeps an older snapshot alive.
 */
#include "client/intake/uProcessingSnapshot.h"

namespace kastrel::client {

TProcessingSnapshot::TProcessingSnapshot(const ICommandHost& host)
    : FTaskRunning(host.TaskRunning()), FCurProcessingID(host.CurProcessingID()), FPercent(host.Percent()),
      FSucceeded(host.SucceededText()), FFailed(host.FailedText()) {
    if (host.RowStatesShared())
        FShared = &host;
    else
        FRows = host.ProcessingRows();
}

bool TProcessingSnapshot::FindRowState(const std::string& processingID, std::string& state) const {
    if (FShared) return FShared->FindRowState(processingID, state);
    // The first match wins for a repeated id; without a match, state stays unchanged.
    for (const auto& [id, s] : FRows)
        if (id == processingID) {
            state = s;
            return true;
        }
    return false;
}

void TSnapshotHolder::Publish(std::shared_ptr<const TProcessingSnapshot> snapshot) {
    std::lock_guard lock(FMutex);
    FLatest = std::move(snapshot);
}

std::shared_ptr<const TProcessingSnapshot> TSnapshotHolder::Latest() const {
    std::lock_guard lock(FMutex);
    return FLatest;
}

} // namespace kastrel::client
