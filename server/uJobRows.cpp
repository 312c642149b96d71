/*
 * Keeps the job rows and reports their changes. The callback runs before the changing method
 * releases the lock: it may call Snapshot on the same thread, because the lock is re-entrant, but
 * it would deadlock if it waited for another thread that needs the lock.
 */
#include "server/uJobRows.h"

namespace kastrel::server {

std::vector<TJobRow> TJobRowTable::Snapshot() const {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FRows;
}

void TJobRowTable::SetChanged(std::function<void()> onChanged) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    FOnChanged = std::move(onChanged);
}

void TJobRowTable::Changed() {
    if (FOnChanged) FOnChanged();
}

// Call with the lock held; the pointer is good until AddRow grows the vector. Of duplicate
// identifiers the first row wins.
TJobRow* TJobRowTable::Find(const std::string& onlyID) {
    for (TJobRow& r : FRows)
        if (r.OnlyID == onlyID) return &r;
    return nullptr;
}

void TJobRowTable::AddRow(const TJobRow& row) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    FRows.push_back(row);
    Changed();
}

bool TJobRowTable::SetProgress(const std::string& onlyID, int progress) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    TJobRow* r = Find(onlyID);
    if (!r) return false;
    r->Progress = std::to_string(progress);
    Changed();
    return true;
}

bool TJobRowTable::MarkDone(const std::string& onlyID) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    TJobRow* r = Find(onlyID);
    if (!r) return false;
    r->Done = "1";
    r->Progress = "100";
    Changed();
    return true;
}

} // namespace kastrel::server
