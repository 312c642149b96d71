#pragma once
// One converter behind a handle: checks at start, converts on its own thread once the gate
// gives it a slot, writes under a temporary name and renames at the end.
#include "transcode/uJobGate.h"
#include "transcode/uMp4Converter.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace transcode {

using TLogLine = std::function<void(const std::string& line)>;

class TTransCodeJob {
public:
    TTransCodeJob(TJobGate& gate, TConvertSettings settings, TLogLine log);
    ~TTransCodeJob(); // stops first
    TTransCodeJob(const TTransCodeJob&) = delete;
    TTransCodeJob& operator=(const TTransCodeJob&) = delete;

    int Start(const std::string& source, const std::string& target);
    // The checks and the open of Start, without starting: TC_OK or the refusal code.
    int Check(const std::string& source, const std::string& target);
    int Progress() const { return FProgress.load(); }
    void Stop();

    static std::string PartName(const std::string& target) { return target + ".part"; }

private:
    void Run();
    int Open(const std::string& source, const std::string& target, std::unique_ptr<TMp4Converter>& converter);

    TJobGate& FGate;
    TConvertSettings FSettings;
    TLogLine FLog;
    std::mutex FLock; // Start and Stop, one at a time
    std::atomic<bool> FStop{false};
    std::atomic<int> FProgress{0};
    bool FStarted = false;
    std::unique_ptr<TMp4Converter> FConverter;
    std::string FSource, FTarget;
    std::thread FThread;
};

} // namespace transcode
