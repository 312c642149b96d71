#pragma once
// A converter the tests steer: each handle's progress is set by the test, StartConvert
// answers what the test chose, and every call is recorded in order.
#include "server/transcode/uTransCoder.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kastrel::testkit {

class TFakeTransCoder : public server::ITransCoder {
public:
    intptr_t CreateTransCodecObject() override {
        std::lock_guard lk(FLock);
        intptr_t h = FNext++;
        FLive.insert(h);
        FCalls.push_back("Create " + std::to_string(h));
        return h;
    }
    int StartConvert(intptr_t h, const char* source, int a, int b, const char* target, int c) override {
        std::unique_lock lk(FLock);
        // A held start stands for a source whose open blocks; other calls go on meanwhile.
        ++FStartsEntered;
        FChanged.notify_all();
        FChanged.wait(lk, [&] { return !FHoldStarts; });
        FCalls.push_back("Start " + std::to_string(h) + " " + source + " " + target + " " +
                         std::to_string(a) + std::to_string(b) + std::to_string(c));
        return FStartResult;
    }
    int GetProgressValues(intptr_t h) override {
        std::lock_guard lk(FLock);
        return FProgress[h];
    }
    int StopConvert(intptr_t h) override {
        std::lock_guard lk(FLock);
        FCalls.push_back("Stop " + std::to_string(h));
        return 0;
    }
    void DestoryTransCodecObject(intptr_t h) override {
        std::lock_guard lk(FLock);
        FLive.erase(h);
        FCalls.push_back("Destroy " + std::to_string(h));
    }

    void HoldStarts(bool hold) {
        std::lock_guard lk(FLock);
        FHoldStarts = hold;
        FChanged.notify_all();
    }
    // Waits until n starts have begun, within boundMs.
    bool WaitStartsEntered(int n, int boundMs) {
        std::unique_lock lk(FLock);
        return FChanged.wait_for(lk, std::chrono::milliseconds(boundMs), [&] { return FStartsEntered >= n; });
    }
    void SetStartResult(int r) {
        std::lock_guard lk(FLock);
        FStartResult = r;
    }
    void SetProgress(intptr_t h, int p) {
        std::lock_guard lk(FLock);
        FProgress[h] = p;
    }
    std::vector<std::string> Calls() const {
        std::lock_guard lk(FLock);
        return FCalls;
    }
    std::size_t Live() const {
        std::lock_guard lk(FLock);
        return FLive.size();
    }

private:
    mutable std::mutex FLock;
    std::condition_variable FChanged;
    bool FHoldStarts = false;
    int FStartsEntered = 0;
    intptr_t FNext = 1;
    int FStartResult = 0;
    std::map<intptr_t, int> FProgress;
    std::set<intptr_t> FLive;
    std::vector<std::string> FCalls;
};

} // namespace kastrel::testkit
