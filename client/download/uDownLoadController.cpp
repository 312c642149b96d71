/*
 * Wires the download engine, the download flow and the row file together and acts as the flow's
 * host. Two timers drive the flow: one picks waiting rows, the other refreshes the percentage. The
 * engine's outcome and the flow's own deferred calls go through FDeps.post and reach the flow as
 * later calls. Start restores the rows before the pick timer runs; Stop sets FStopped, after which
 * posted calls and timer requests from the flow have no effect.
 */
#include "client/download/uDownLoadController.h"

#include "common/uConfig.h"
#include "common/uLog.h"

namespace kastrel::client {

TDownLoadController::TDownLoadController(TDownLoadDeps deps, TStateTexts texts,
                                         TDownLoadFlowSettings settings, std::string rowsFile)
    : FDeps(std::move(deps)), FTexts(texts), FRowsFile(std::move(rowsFile)) {
    if (!FDeps.balloon) FDeps.balloon = [](const std::string& text) { WriteLog(text); };
    if (!FDeps.showPage) FDeps.showPage = [] {};
    if (!FDeps.now) FDeps.now = [] { return std::chrono::system_clock::now(); };
    auto notify = [this](int code, const std::string& file) {
        // The expiry test must come first: FStopped is a member, so reading it after this object
        // is gone would touch freed memory. FFlow is created after this lambda, which works
        // because it is looked up when the posted call runs.
        FDeps.post([this, alive = std::weak_ptr<int>(FAlive), code, file] {
            if (!alive.expired() && !FStopped) FFlow->HandleEngineNotify(code, 0, file);
        });
    };
    TReportSender report = [](const std::string& url) { HttpGet(url); };
    FEngine = std::make_unique<TDownLoadMgr>(notify, report, FDeps.engine);
    FFlow = std::make_unique<TDownLoadFlow>(static_cast<IDownLoadHost&>(*this), *FEngine, texts,
                                            std::move(settings));
    // Progress changes reach the page but not the row file; otherwise the file would be updated on
    // each progress tick, once a second by default.
    FFlow->OnChange = [this](int row, TDownRowChange change) {
        RowChanged(row, static_cast<int>(change));
        if (change != TDownRowChange::Progress && !FRowsFile.FileName().empty())
            FRowsFile.Update(FFlow->Rows(), FTexts.DownSucceeded, FTexts.DownFailed);
    };
    tmrDownLoadTimer.setInterval(FDeps.selectIntervalMs);
    tmrDownProcessingTimer.setInterval(FDeps.progressIntervalMs);
    tmrDownLoadTimer.SetHandler([this] { FFlow->tmrDownLoadTimer(); });
    tmrDownProcessingTimer.SetHandler([this] { FFlow->tmrDownProcessingTimer(); });
}

TDownLoadController::~TDownLoadController() {
    Stop();
}

void TDownLoadController::Start() {
    if (FStarted) return;
    FStarted = true;
    // The file is read completely before RestoreRows raises its first Added change, which itself
    // calls FRowsFile.Update.
    if (!FRowsFile.FileName().empty())
        FFlow->RestoreRows(LoadDownLoadRows(FRowsFile.FileName(), FTexts.DownWaiting));
    tmrDownLoadTimer.start();
}

void TDownLoadController::Stop() {
    if (FStopped) return;
    // Set before the timers stop and the engine is joined, so that a posted call or a timer
    // request from the flow cannot set work going again.
    FStopped = true;
    tmrDownLoadTimer.stop();
    tmrDownProcessingTimer.stop();
    // Joins the job's thread now: nothing it posts afterwards reaches the flow.
    FEngine->StopAndJoin();
}

void TDownLoadController::SetDownLoadTimer(bool enabled) {
    if (FStopped) return;
    if (enabled)
        tmrDownLoadTimer.start();
    else
        tmrDownLoadTimer.stop();
}

void TDownLoadController::SetDownProgressTimer(bool enabled) {
    if (FStopped) return;
    if (enabled)
        tmrDownProcessingTimer.start();
    else
        tmrDownProcessingTimer.stop();
}

void TDownLoadController::PostDownLoadStart() {
    FDeps.post([this, alive = std::weak_ptr<int>(FAlive)] {
        if (!alive.expired() && !FStopped) FFlow->BeginDownLoad();
    });
}

void TDownLoadController::PostNotify(int code, long long lParam, const std::string& text) {
    FDeps.post([this, alive = std::weak_ptr<int>(FAlive), code, lParam, text] {
        if (!alive.expired() && !FStopped) FFlow->HandleEngineNotify(code, lParam, text);
    });
}

void TDownLoadController::ShowBalloon(const std::string& text) {
    FDeps.balloon(text);
}

void TDownLoadController::ShowDownLoadPage() {
    FDeps.showPage();
}

std::string TDownLoadController::DownLoadPath() const {
    // Without a callback the path is empty, and the flow then puts new course folders under
    // DownCourse in its program folder.
    return FDeps.downLoadPath ? FDeps.downLoadPath() : std::string();
}

std::chrono::system_clock::time_point TDownLoadController::Now() const {
    return FDeps.now();
}

} // namespace kastrel::client
