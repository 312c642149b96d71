#pragma once
// The state of every upload row, kept up to date as the rows change, so that neither a
// "/CheckProcessing" (answered on the intake's threads) nor the task counts of the metrics
// walk the whole list. Written on the main thread, read on any.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace kastrel::client {

class TRowStates {
public:
    // stateName: the label a state text is counted under.
    explicit TRowStates(std::function<std::string(const std::string&)> stateName)
        : FStateName(std::move(stateName)) {}

    // A row added or changed; serials increase from the top of the list down.
    void Set(std::uint64_t serial, const std::string& processingID, const std::string& state);
    void Remove(std::uint64_t serial);
    // The state of the first row from the top with this ProcessingID.
    bool Find(const std::string& processingID, std::string& state) const;
    // Rows per state label.
    std::map<std::string, std::uint64_t> Counts() const;

private:
    struct TRow {
        std::string ProcessingID, State, Label;
    };
    void Uncount(const std::string& label);

    std::function<std::string(const std::string&)> FStateName;
    mutable std::mutex FMutex;
    std::unordered_map<std::uint64_t, TRow> FRows;
    std::unordered_map<std::string, std::set<std::uint64_t>> FByProcessingID;
    std::map<std::string, std::uint64_t> FCounts;
};

} // namespace kastrel::client
