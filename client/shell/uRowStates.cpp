/*
 * Keeps three tables in step under one mutex: the rows by serial, the serials by ProcessingID and
 * the number of rows per label. Set and Remove take a row's old entries out of the indexes as they
 * change it, so Find and Counts can answer from them without walking the rows.
 */
#include "client/shell/uRowStates.h"

namespace kastrel::client {

// The caller holds FMutex. A label that falls to zero is erased, so Counts lists no label without
// rows.
void TRowStates::Uncount(const std::string& label) {
    auto c = FCounts.find(label);
    if (c != FCounts.end() && --c->second == 0) FCounts.erase(c);
}

void TRowStates::Set(std::uint64_t serial, const std::string& processingID, const std::string& state) {
    // Called before the lock is taken, so the callback does not run while FMutex is held.
    std::string label = FStateName(state);
    std::lock_guard lock(FMutex);
    auto [it, added] = FRows.try_emplace(serial);
    TRow& row = it->second;
    if (!added) {
        Uncount(row.Label);
        if (row.ProcessingID != processingID) {
            auto& old = FByProcessingID[row.ProcessingID];
            old.erase(serial);
            if (old.empty()) FByProcessingID.erase(row.ProcessingID);
        }
    }
    FByProcessingID[processingID].insert(serial);
    row.ProcessingID = processingID;
    row.State = state;
    ++FCounts[label];
    row.Label = std::move(label);
}

void TRowStates::Remove(std::uint64_t serial) {
    std::lock_guard lock(FMutex);
    auto it = FRows.find(serial);
    if (it == FRows.end()) return;
    Uncount(it->second.Label);
    auto same = FByProcessingID.find(it->second.ProcessingID);
    if (same != FByProcessingID.end()) {
        same->second.erase(serial);
        if (same->second.empty()) FByProcessingID.erase(same);
    }
    FRows.erase(it);
}

bool TRowStates::Find(const std::string& processingID, std::string& state) const {
    std::lock_guard lock(FMutex);
    auto same = FByProcessingID.find(processingID);
    if (same == FByProcessingID.end() || same->second.empty()) return false;
    // The set is ordered, so begin() is the smallest serial: with rows 4 and 9 under one ID, row 4
    // answers.
    state = FRows.at(*same->second.begin()).State;
    return true;
}

std::map<std::string, std::uint64_t> TRowStates::Counts() const {
    std::lock_guard lock(FMutex);
    return FCounts;
}

} // namespace kastrel::client
