#pragma once
// The download side of the main window: its two timers, the engine and the flow, and the
// row file. Lives on the Qt main thread; the engine's outcome arrives as a posted call.
#include "common/platform/uMainLoop.h"
#include <functional>
#include <memory>
#include <string>

#include "client/download/uDownLoadFlow.h"
#include "client/download/uDownLoadMgr.h"
#include "client/download/uDownLoadRows.h"

namespace kastrel::client {

struct TDownLoadDeps {
    // Runs a call on the main thread later, in posting order; callable from any thread.
    std::function<void(std::function<void()>)> post;
    std::function<void(const std::string&)> balloon;
    std::function<void()> showPage;
    std::function<std::string()> downLoadPath;
    std::function<std::chrono::system_clock::time_point()> now;
    TDownLoadTiming engine;
    int selectIntervalMs = 5000;
    int progressIntervalMs = 1000;
};

class TDownLoadController : private IDownLoadHost {
public:
    // rowsFile: where the rows that are not done are kept ("" keeps none).
    TDownLoadController(TDownLoadDeps deps, TStateTexts texts, TDownLoadFlowSettings settings,
                        std::string rowsFile);
    // Stop has run or runs here: timers off, the engine's thread joined.
    ~TDownLoadController() override;

    // Restores the stored rows and switches the download timer on.
    void Start();
    // Timers off, the running job stopped and joined; rows stay in their file. Idempotent.
    void Stop();

    TDownLoadFlow& Flow() { return *FFlow; }
    const TDownLoadFlow& Flow() const { return *FFlow; }
    TDownLoadMgr& Engine() { return *FEngine; }
    const std::vector<TDownLoadRow>& Rows() const { return FFlow->Rows(); }

    TLoopTimer tmrDownLoadTimer;       // 5000 ms, on from the start
    TLoopTimer tmrDownProcessingTimer; // 1000 ms, on while a job runs

    // For the download page: a row was added (0), changed (1) or showed progress (2).
    TNotifier<int, int> RowChanged;

private:
    // IDownLoadHost
    void SetDownLoadTimer(bool enabled) override;
    void SetDownProgressTimer(bool enabled) override;
    void PostDownLoadStart() override;
    void PostNotify(int code, long long lParam, const std::string& text) override;
    void ShowBalloon(const std::string& text) override;
    void ShowDownLoadPage() override;
    std::string DownLoadPath() const override;
    std::chrono::system_clock::time_point Now() const override;

    TDownLoadDeps FDeps;
    TStateTexts FTexts;
    TDownLoadRowsKeeper FRowsFile;
    bool FStopped = false;
    bool FStarted = false;
    // Posted calls that run after this object is gone see it expired and do nothing.
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
    // The flow drives the engine; the engine is destroyed (its thread joined) after it.
    std::unique_ptr<TDownLoadMgr> FEngine;
    std::unique_ptr<TDownLoadFlow> FFlow;
};

} // namespace kastrel::client
