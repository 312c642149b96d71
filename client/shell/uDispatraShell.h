#pragma once
// The running Dispatra around its main controller: configuration in and out, the timing
// gate, the command dispatcher and its channels, the port and timing dialogs, and the order
// in which all of it is built (FormCreate) and taken down (FormDestroy). Main thread only,
// except where a member says otherwise.
#include <memory>
#include <string>

#include "client/download/uDownLoadController.h"
#include "client/intake/uCommandDispatcher.h"
#include "client/intake/uHttpIntake.h"
#include "client/intake/uMainThreadGate.h"
#include "client/intake/uUdpIntake.h"
#include "client/shell/uClientConfig.h"
#include "client/shell/uClientMetrics.h"
#include "client/shell/uMainForm.h"
#include "client/shell/uPostQueue.h"
#include "client/shell/uRowStates.h"
#include "client/shell/uShellDialogs.h"
#include "client/shell/uShellTexts.h"
#include "client/upload/uManualTasks.h"
#include "client/upload/uTimedUpload.h"
#include "common/platform/uMainLoop.h"
#include "common/uConfig.h"

namespace kastrel::client {

struct TShellDeps {
    TMainFormDeps form;
    std::shared_ptr<IShellDialogs> dialogs;     // default: headless answers
    std::shared_ptr<ITimeOfDayClock> timeOfDay; // default: the local clock
    std::string iniPath;                        // default: program folder + base name + ".ini"
    std::string programPath;                    // the URL handler; default: this executable
    bool setDefaultUrlHandler = true;           // run xdg-mime
    // The download side's timer intervals and engine timing (its callbacks are the shell's).
    TDownLoadDeps download;
};

class TDispatraShell : private ICommandHost, private IManualTaskHost {
public:
    TDispatraShell(std::string programDir, TShellDeps deps = {});
    TDispatraShell(const TDispatraShell&) = delete;
    TDispatraShell& operator=(const TDispatraShell&) = delete;
    ~TDispatraShell() override; // FormDestroy when it has not run

    // The start sequence of the main window. startArgument: the first start's command, or
    // empty, or "-OSBOOT" (tasks restored, no command run).
    void FormCreate(const std::string& startArgument);
    // Each showing of the main window (headless: once, when the event loop starts).
    void FormShow();
    // Listeners closed, engines stopped, tasks and configuration saved, "Application Exit".
    void FormDestroy();

    void HandleCommand(const std::string& command, TCommandSource source = TCommandSource::Live);
    // A second start's argument (the copy-data message).
    void CopyDataCommand(const std::string& command);
    bool OpenHttpPort(int port);
    void actSettingPortExecute(); // the port dialog
    void N1Click();               // the timing dialog
    void mniShowVerClick();       // the version box
    void tmrTimingTimer();

    // Any thread: runs op on the main thread and waits (false once the shell is closing).
    bool CallOnMain(const std::function<void()>& op) { return FGate->Call(op); }

    // The upload list's pop-up menu: course, video, batch, edit of a failed task.
    TManualTasks& Manual() { return *FManual; }
    const TSchedule& Schedule() const { return FSchedule; }
    TMainForm& Form() { return *FForm; }
    // The download page's rows and timers (after FormCreate).
    TDownLoadController& DownLoad() { return *FDownLoad; }
    const TClientConfig& Config() const;
    const TShellTexts& Texts() const { return FTexts; }
    const TTimedUpload& Timing() const { return FTiming; }
    int HttpPort() const { return FHttp ? FHttp->Port() : 0; }
    int UdpPort() const { return FUdp ? FUdp->Port() : 0; }
    const std::string& IniPath() const { return FIniPath; }

    TLoopTimer tmrTiming; // 1000 ms, off until the window is shown with timing active
    // The command ports Dispatra runs without (saved tasks still upload): tried again this
    // often until they open.
    static constexpr int PORT_RETRY_MS = 30000;
    TLoopTimer tmrPortRetry;
    void tmrPortRetryTimer();

private:
    // The task counts for the metrics, from the rows as they are now (main thread).
    void CountTasks();
    // ICommandHost
    TCommandSettings Settings() const override;
    std::string DownLoadPath() const override;
    void SetDownLoadPath(const std::string& path) override;
    std::string Today() const override;
    void AddUploadTask(const std::string& params) override;
    void FlushTaskFile() override;
    bool AskDownLoadPath(std::string& path) override;
    bool FetchCourseList(const std::string& command, std::vector<std::string>& paths) override;
    void AddDownLoadItem(const TDownLoadRequest& request) override;
    void PostEngineNotify(int code, long long lParam) override;
    bool TaskRunning() const override;
    std::string CurProcessingID() const override;
    int Percent() const override;
    bool FindRowState(const std::string& processingID, std::string& state) const override;
    std::vector<std::pair<std::string, std::string>> ProcessingRows() const override;
    bool RowStatesShared() const override { return true; }
    std::string SucceededText() const override;
    std::string FailedText() const override;
    void ShowBalloon(const std::string& text) override;
    const TTrustedHosts& Trusted() const override;
    std::vector<std::string> OwnAddresses() const override;

    // IManualTaskHost
    TTaskDefaults Defaults() const override;
    void SetDefaults(const TTaskDefaults& defaults) override;
    void AddUploadTask(const std::string& params, const std::string& fileName) override;
    std::chrono::system_clock::time_point Now() const override;
    const TTaskList& Tasks() const override;
    void SetEditing(bool editing) override;
    void RewriteTask(int row, const std::string& params, const std::string& target) override;

    void SyncGate();
    void RebuildTiming();
    void CreateDownLoad();
    // Row changes of one event-loop turn give one new snapshot for "/CheckProcessing".
    void RowsChanged();

    std::string FProgramDir;
    TShellDeps FDeps;
    std::string FIniPath;
    std::string FStartArgument;
    TShellTexts FTexts;
    TTimedUpload FTiming;
    // Calls the intake threads hand to the main thread; outlives every channel below.
    TPostQueue FPosts;
    std::unique_ptr<TMainThreadGate> FGate;
    // Order matters: the channels go before the controller they feed.
    std::unique_ptr<TMainForm> FForm;
    // Posts through the controller's queue, so it goes first.
    std::unique_ptr<TDownLoadController> FDownLoad;
    // FArrangeDate, FStartTime, FStopTime, FCoursePath: shared by the dialogs and the
    // project command.
    TSchedule FSchedule;
    std::unique_ptr<TManualTasks> FManual;
    std::unique_ptr<TCommandDispatcher> FDispatcher;
    std::unique_ptr<TUdpIntake> FUdp;
    // Read by the intake's threads: it outlives the intake.
    TClientMetrics FMetrics{GetVersionText(), static_cast<std::int64_t>(std::time(nullptr))};
    // Every row's state as the rows change: "/CheckProcessing" and the task counts read it, so
    // it outlives the intake too.
    TRowStates FRowStates{[this](const std::string& state) { return TaskStateName(state, FForm->Texts()); }};
    std::unique_ptr<THttpIntake> FHttp;
    bool FCreated = false;
    bool FDestroyed = false;
    bool FRowsDirty = false;
};

} // namespace kastrel::client
