/*
 * Controls the upload side on the main thread: it builds the engines, the task list and the upload
 * logic, and connects them by callbacks, timers and posted calls. A timer lets the list pick the
 * next task, the start of an upload is posted back to this object, and engine results arrive
 * through the post queue, to be routed to the upload or the download side. Changes to rows go to
 * the view at once and to the task file in one write per batch. StopEngines sets a flag that makes
 * queued starts and results do nothing, so it has to run before the objects they use are freed.
 */
#include "client/shell/uMainForm.h"

#include <strings.h>

#include <sstream>
#include <system_error>
#include <thread>

#include "client/upload/uCourseInfoFile.h"
#include "client/upload/uDelivery.h"
#include "client/upload/uEngines.h"
#include "client/upload/uRegistration.h"
#include "client/upload/uUploadContext.h"
#include "common/platform/uProcess.h"
#include "common/uConfig.h"
#include "common/uLocalAddress.h"
#include "common/uLog.h"
#include "common/uPaths.h"
#include "common/uPlatform.h"

namespace kastrel::client {

namespace {

class TSystemClock : public IClock {
public:
    std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
};

// Headless: no window to bring forward, balloons go to the log.
class TLogShellUi : public IShellUi {
public:
    void ShowBalloon(const std::string& text) override { WriteLog(text); }
    void ShowUploadPage() override {}
};

// The storage hosts trusted CMS hosts named, kept in the machine dir beside the key store.
std::shared_ptr<TStorageHostMemory> StorageHostMemory() {
    // Runs inside the constructor's initializer list, where an exception would prevent the form
    // from being built at all. The fallback store is given no file.
    try {
        return std::make_shared<TStorageHostMemory>(JoinPath(MachineDir(), "TrustedStorageHosts"));
    } catch (const std::exception& e) {
        WriteLog(std::string("Storage host memory kept for this run only: ") + e.what());
        return std::make_shared<TStorageHostMemory>();
    }
}

} // namespace

// Fills the gaps in the dependencies first, then builds from the bottom up: addresses, engines,
// task list and file, context, and last the registration and the delivery, which needs the
// registration. Each step uses objects made by earlier ones, so the order cannot be changed
// freely.
TMainForm::TMainForm(TClientConfig config, std::string programDir, TMainFormDeps deps)
    : FConfig(std::move(config)), FProgramDir(std::move(programDir)), FDeps(std::move(deps)),
      FTrusted([this] { return FConfig.TrustedHosts; }, [this] { return FConfig.WebIP; }, {},
               StorageHostMemory()) {
    // RunDispatra has already filled the table before it builds the shell; this serves a form
    // created without that start.
    if (LanguageTable().Empty()) FillLanguageTable(ChooseLanguageSet(FConfig.CodePage));
    FTexts = StateTextsFrom(LanguageTable());
    if (!FDeps.clock) FDeps.clock = std::make_shared<TSystemClock>();
    if (!FDeps.ui) FDeps.ui = std::make_shared<TLogShellUi>();
    if (!FDeps.startProgram) FDeps.startProgram = StartCommandLine;
    if (!FDeps.http) FDeps.http = DefaultHttpGetter();

    const TLocalAddress address(FConfig.LocalIP);
    FSession.FLocalIP = FDeps.localIP ? *FDeps.localIP : address.Default();
    // Set when neither the dependencies nor the configuration fix an address. The lambda copies
    // address, because the local variable ends with the constructor.
    if (!FDeps.localIP && !address.Configured())
        FSession.FLocalIPFor = [address](const std::string& host) { return address.Towards(host); };
    if (FDeps.localIPList)
        FSession.FLocalIPList = *FDeps.localIPList;
    else
        GetAdapterIPs(FSession.FLocalIPList);

    // The engines call back on their own threads; each call becomes a queued call here.
    auto notify = [this](int code) { PostEngineNotify(code, 0); };
    TSendTimings timings;
    timings.windowFiles = static_cast<std::size_t>(FConfig.SendWindowFiles);
    // MiB to bytes: 8 becomes 8388608. The cast comes before the shift, since 2048 MiB would
    // already exceed a 32-bit int.
    timings.windowBytes = static_cast<std::int64_t>(FConfig.SendWindowMiB) << 20;
    timings.streams = FConfig.UploadStreams;
    // Just the default engines are given notify. A sender or copier passed in has to reach
    // PostEngineNotify by its own means.
    FSender = FDeps.sender
                  ? FDeps.sender
                  : std::make_shared<TSendEngine>(notify, FConfig.CodePage, timings, FConfig.LocalIP);
    FCopier = FDeps.copier ? FDeps.copier : std::make_shared<TCopyEngine>(notify);
    FResume = FDeps.resume ? FDeps.resume : std::make_shared<TRegistryResumeStore>();

    // The list calls back into this object as its IUploadHost, for the timers, balloons and the
    // posted start. The base is private, so the conversion is possible only inside the class.
    FTaskList = std::make_unique<TTaskList>(FTexts, static_cast<IUploadHost&>(*this), *FSender);
    FTaskFile = std::make_unique<TTaskFileKeeper>(TaskFilePath());
    FTaskList->OnChange = [this](int row, TRowChange change) { OnRowChange(row, change); };
    // The stored record is dropped here, while the row and its serial still exist. During loading
    // this is skipped, because LoadTaskList rewrites the whole file at its end.
    FTaskList->OnRemoving = [this](const TUploadRow& row) {
        RowRemoving(row.Serial);
        if (!FLoadingTasks) FTaskFile->Remove(row.Serial);
    };
    // The context below is built from FSettings, so the values must be in place first.
    SyncSettings();
    FCtx.reset(new TUploadContext{*FTaskList, FSession, *this, *FSender, *FCopier, *FResume, FDeps.http,
                                  FSettings, FTrusted});
    FRegistration = std::make_unique<TRegistration>(*FCtx);
    FDelivery = std::make_unique<TDelivery>(*FCtx, *FRegistration);

    tmrSelectInfo.setInterval(FDeps.selectIntervalMs);
    tmrUploadProcessing.setInterval(FDeps.progressIntervalMs);
    tmrSelectInfo.SetHandler([this] { tmrSelectInfoTimer(); });
    tmrUploadProcessing.SetHandler([this] { tmrUploadProcessingTimer(); });
    tmrTaskFileRetry.setInterval(TASK_FILE_RETRY_MS);
    tmrTaskFileRetry.SetHandler([this] { FlushTaskFile(); });
}

TMainForm::~TMainForm() {
    StopTimers();
    // The engines' threads end before the objects they post to go away.
    StopEngines();
    // Writes changes whose queued flush has not run yet; does nothing if the file is up to date.
    FlushTaskFile();
}

// An empty string from the keeper means success. The dirty flag is cleared before the write and
// set again if it fails, which keeps the tasks due for the retry timer or the next change.
void TMainForm::FlushTaskFile(bool rewrite) {
    if (!FTaskFileDirty) return;
    FTaskFileDirty = false;
    std::string error = rewrite ? FTaskFile->Reset(StoredTasks()) : FTaskFile->Flush();
    if (error.empty()) {
        // Logged just when a failure was reported before, so ordinary writes stay silent.
        if (!FTaskFileError.empty()) WriteLog("Task file written again: " + FTaskFile->FileName());
        FTaskFileError.clear();
        tmrTaskFileRetry.stop();
        return;
    }
    // Kept dirty: the next change or the retry writes it. Logged once per failing stretch.
    FTaskFileDirty = true;
    // The texts are compared, so a different reason within the same stretch is logged as well.
    if (FTaskFileError != error) {
        WriteLog("Save SaveIndex CourseInfo.Xml Failed!");
        WriteLog("Task file not written, tasks kept and the write tried again every " +
                 std::to_string(TASK_FILE_RETRY_MS / 1000) + " s: " + error);
    }
    FTaskFileError = error;
    // A retry timer already running is left alone, so repeated failing writes do not restart its
    // interval of 10 s.
    if (!tmrTaskFileRetry.isActive()) tmrTaskFileRetry.start();
}

std::string TMainForm::TaskFilePath() const {
    return JoinPath(FProgramDir, TASK_FILE_NAME);
}

// Config() hands out a reference that can be changed at run time, so this copy is repeated before
// each upload start and each engine result. Verify is compared without regard to case: "ALL" sets
// VerifyAll, and any other word clears it.
void TMainForm::SyncSettings() {
    FSettings.UploadPort = FConfig.UploadPort;
    FSettings.NextExecute = FConfig.NextExecute;
    FSettings.ServerHttpPort = FConfig.ServerHttpPort;
    FSettings.VerifyAll = strcasecmp(FConfig.Verify.c_str(), "all") == 0;
}

// The flag is set even if a task is active and the timer stays off, because SetSelectTimer and
// SetEditing start the timer later only while the flag is true.
void TMainForm::StartTimers() {
    FTimersRunning = true;
    if (!FTaskList->TaskActive()) tmrSelectInfo.start();
}

// Clearing the flag keeps a later SetSelectTimer(true) from starting the selection again. The
// retry timer of the task file is not touched.
void TMainForm::StopTimers() {
    FTimersRunning = false;
    tmrSelectInfo.stop();
    tmrUploadProcessing.stop();
}

// The flag is set before the engines are stopped, so the second call, from the destructor after an
// explicit stop, returns at once.
void TMainForm::StopEngines() {
    if (FEnginesStopped) return;
    FEnginesStopped = true;
    FSender->Stop();
    FCopier->Shutdown();
}

// While FLoadingTasks is set, row changes reach the view but not the file, which would otherwise
// be changed by the very rows being read from it.
void TMainForm::LoadTaskList(const std::string& fileName) {
    FLoadingTasks = true;
    auto handler =
        FCommandHandler ? FCommandHandler : [this](const std::string& text) { AddUploadTask(text); };
    if (fileName == FTaskFile->FileName()) {
        for (const std::string& text : FTaskFile->Load()) {
            try {
                handler(text);
            } catch (const std::exception& e) {
                DebugTrace(std::string("CourseInfo.xml: stored task not restored: ") + e.what());
                break;
            }
        }
    } else {
        // The namespace is spelled out because plain LoadTaskList would name this member here.
        kastrel::client::LoadTaskList(fileName, handler);
    }
    FLoadingTasks = false;
    // The file and a fresh journal hold what the list holds now: what was read, less what was
    // not taken.
    FTaskFileDirty = true;
    // The flag set just above is needed to pass the early return in FlushTaskFile. The rewrite
    // also follows the reading of a different file, so tasks taken from there end up in the task
    // file too.
    FlushTaskFile(true);
}

// Uses the same done test and the same TaskInfoText as OnRowChange, so a full rewrite and single
// records describe a task alike.
std::vector<std::pair<std::uint64_t, std::string>> TMainForm::StoredTasks() const {
    std::vector<std::pair<std::uint64_t, std::string>> tasks;
    for (const TUploadRow& row : FTaskList->Rows())
        if (!TTaskList::IsDoneText(row.State, FTexts.Succeeded))
            tasks.emplace_back(row.Serial, TaskInfoText(row));
    return tasks;
}

// For the task file itself this writes the full list whether or not a change is pending. Any other
// name gets a plain export, which leaves the journal and the dirty flag as they are.
void TMainForm::SaveTaskList(const std::string& fileName) {
    if (fileName != FTaskFile->FileName()) {
        kastrel::client::SaveTaskList(fileName, FTaskList->Rows(), FTexts.Succeeded);
        return;
    }
    WriteLog("Write XML File");
    const auto tasks = StoredTasks();
    for (const auto& [serial, info] : tasks) WriteLog("Save Upload Info---->>:" + info);
    const std::string error = FTaskFile->Reset(tasks);
    if (error.empty()) {
        // Nothing is left to write, so the flush in the destructor does nothing unless a row
        // changes again.
        FTaskFileDirty = false;
        return;
    }
    WriteLog("Save SaveIndex CourseInfo.Xml Failed!");
    DebugTrace("CourseInfo.xml: " + FTaskFile->FileName() + ": " + error);
}

void TMainForm::AddUploadTask(const std::string& params, const std::string& fileName) {
    FDeps.ui->ShowUploadPage();
    FTaskList->AddUploadTask(params, fileName);
}

void TMainForm::DeleteTask(int index) {
    FTaskList->DeleteTask(index);
}

void TMainForm::RewriteTask(int index, const std::string& params, const std::string& target) {
    FTaskList->RewriteTask(index, params, target);
}

// Has to be set before LoadTaskList to receive the stored tasks, as the handler is chosen there
// once for the whole replay. An empty function brings AddUploadTask back.
void TMainForm::SetCommandHandler(std::function<void(const std::string&)> handler) {
    FCommandHandler = std::move(handler);
}

void TMainForm::SetDownLoadNotifyHandler(std::function<void(int, long long)> handler) {
    FDownLoadNotify = std::move(handler);
}

// Opening the dialog sets the flag and leaves the timer as it is.
void TMainForm::SetEditing(bool editing) {
    FEditing = editing;
    // A task that ended while the dialog was open did not re-arm the selection; do it now.
    if (!editing && FTimersRunning && !FTaskList->TaskActive() && !tmrSelectInfo.isActive()) {
        tmrSelectInfo.start();
        WriteLog("Change Upload Timer State:Ture");
    }
}

// FLocalIP may also be among the adapter addresses, so the result can hold it twice.
std::vector<std::string> TMainForm::OwnAddresses() const {
    std::vector<std::string> own = FSession.FLocalIPList;
    own.push_back(FSession.FLocalIP);
    own.push_back("127.0.0.1");
    return own;
}

int TMainForm::Percent() const {
    return FSender->Percent();
}

void TMainForm::tmrSelectInfoTimer() {
    FTaskList->SelectNextTask(FUploadAllowed);
}

void TMainForm::tmrUploadProcessingTimer() {
    FDelivery->ShowProgress();
}

void TMainForm::RequestGetPath() {
    if (FEnginesStopped) return;
    SyncSettings();
    FDelivery->RequestGetPath();
}

void TMainForm::WmEngineNotify(int code, long long lParam) {
    if (FEnginesStopped) return;
    SyncSettings();
    // The side is optional, and a code without one falls to Download.
    switch (NotifySideOf(code).value_or(TNotifySide::Download)) {
    case TNotifySide::Upload:
        FRegistration->HandleEngineNotify(code);
        break;
    case TNotifySide::Download:
        // A number that is no result goes there too: the download flow ignores it.
        if (FDownLoadNotify) FDownLoadNotify(code, lParam);
        break;
    }
}

// The values are copied into the call, so the engine's thread need not wait. Whether the engines
// have stopped is tested when the call runs, which also drops results queued before the stop.
void TMainForm::PostEngineNotify(int code, long long lParam) {
    FPosts.Post([this, code, lParam] { WmEngineNotify(code, lParam); });
}

// Switching off works at any time; switching on is ignored outside the span between StartTimers
// and StopTimers.
void TMainForm::SetSelectTimer(bool enabled) {
    if (!enabled)
        tmrSelectInfo.stop();
    else if (FTimersRunning)
        tmrSelectInfo.start();
}

void TMainForm::SetProgressTimer(bool enabled) {
    if (enabled)
        tmrUploadProcessing.start();
    else
        tmrUploadProcessing.stop();
}

void TMainForm::ShowBalloon(const std::string& text) {
    FDeps.ui->ShowBalloon(text);
}

void TMainForm::PostUploadStart() {
    // Posted instead of called directly, so the caller finishes its own work before RequestGetPath
    // runs.
    FPosts.Post([this] { RequestGetPath(); });
}

std::chrono::system_clock::time_point TMainForm::Now() const {
    return FDeps.clock->Now();
}

void TMainForm::StartProgram(const std::string& commandLine) {
    FDeps.startProgram(commandLine);
}

// The view hears of each change first, progress and loading included. A removed row is not looked
// up, because its index may by now belong to another row; OnRemoving has already dealt with its
// record.
void TMainForm::OnRowChange(int row, TRowChange change) {
    RowChanged(row, static_cast<int>(change));
    if (change == TRowChange::Progress || FLoadingTasks) return;
    if (change != TRowChange::Removed) {
        const TUploadRow& r = FTaskList->Row(row);
        // A finished task leaves the file, so it is not restored at the next start; any other
        // state stores the current text under the row's serial.
        if (TTaskList::IsDoneText(r.State, FTexts.Succeeded))
            FTaskFile->Remove(r.Serial);
        else
            FTaskFile->Put(r.Serial, TaskInfoText(r));
    }
    if (!FTaskFile->Pending()) return; // nothing stored changed (a state text alone, say)
    // A batch of adds in one turn costs one atomic rewrite, not one (and two fsyncs) each.
    FTaskFileDirty = true;
    // Three adds in one turn store three records but post one flush: the first sets FFlushPosted,
    // and the other two return here.
    if (FFlushPosted) return;
    FFlushPosted = true;
    FPosts.Post([this] {
        // Cleared before the write, so that a change made from then on queues a flush of its own.
        FFlushPosted = false;
        FlushTaskFile();
    });
}

} // namespace kastrel::client
