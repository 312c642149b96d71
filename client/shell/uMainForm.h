#pragma once
// Dispatra's main controller: lives on the main thread from start to exit and owns the task
// list, the engines and the timers. A posted window message is a call posted to the main
// loop; engines report through a notify callback that becomes a posted WM_ENGINE_NOTIFY call.
// The upload logic itself lives in client/upload; this class owns and dispatches.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/shell/uClientConfig.h"
#include "client/shell/uPostQueue.h"
#include "client/texts/uLanguage.h"
#include "client/upload/uCourseInfoRec.h"
#include "client/upload/uTaskList.h"
#include "client/upload/uUploadHost.h"
#include "client/upload/uUploadSession.h"
#include "common/platform/uMainLoop.h"
#include "common/uTrustedHosts.h"

namespace kastrel::client {

class TDelivery;
class TRegistration;
class TTaskFileKeeper;
struct TUploadContext;

// The clock of the controller (row times, CW names); tests give a fixed one.
class IClock {
public:
    virtual ~IClock() = default;
    virtual std::chrono::system_clock::time_point Now() const = 0;
};

// What a user would see: the GUI shows it, headless writes balloons to the log.
class IShellUi {
public:
    virtual ~IShellUi() = default;
    virtual void ShowBalloon(const std::string& text) = 0; // information icon, 1500 ms
    virtual void ShowUploadPage() = 0;                     // bring the upload page to the front
    virtual void ShowDownLoadPage() {}                     // bring the download page to the front
    virtual void BringToFront() {}                         // a second start was forwarded here
};

// Pieces a test or a front end may put in place of the defaults (all optional).
struct TMainFormDeps {
    std::shared_ptr<IClock> clock; // default: the system clock
    std::shared_ptr<IShellUi> ui;  // default: balloons to the log, no page
    // Engines; default: the real sending engine, copy engine and resume store.
    std::shared_ptr<ISendEngine> sender;
    std::shared_ptr<ICopyEngine> copier;
    std::shared_ptr<IResumeStore> resume;
    // This PC's addresses; default: [Upload] LocalIP, else the address towards each task's
    // storage host (TLocalAddress), and GetAdapterIPs at construction.
    std::optional<std::string> localIP;
    std::optional<std::vector<std::string>> localIPList;
    // Starts "NextExecute"; default: posix_spawn of the split command line, not waited for.
    std::function<void(const std::string& commandLine)> startProgram;
    // The CMS requests; default: HttpGet with the client's time-outs.
    std::function<std::string(const std::string& url)> http;
    // Timer intervals; tests shorten them.
    int selectIntervalMs = 5000;
    int progressIntervalMs = 1000;
};

class TMainForm : private IUploadHost {
public:
    // programDir: the program folder (ini, Log/, "CourseInfo.xml"). The engines are created
    // here, each given a callback that posts to this object; timers stay off until
    // StartTimers.
    TMainForm(TClientConfig config, std::string programDir, TMainFormDeps deps = {});
    // Stops the engines (if StopEngines has not run) before anything they post to is freed.
    ~TMainForm() override;
    TMainForm(const TMainForm&) = delete;
    TMainForm& operator=(const TMainForm&) = delete;

    // ---- start-up and exit (the order is the caller's: FormCreate / FormDestroy) ----
    void StartTimers(); // tmrSelectInfo on; tmrUploadProcessing stays off until a send runs
    void StopTimers();  // both off
    // Stops the sending engine and ends the copy thread; idempotent. Notifications posted
    // before the stop are dropped once it has run.
    void StopEngines();
    // Replays each stored task through the command handler (HandleCommand once it exists,
    // AddUploadTask until then). Rows are not written back while the file is being read.
    void LoadTaskList(const std::string& fileName);
    // The shut-down write, with its log lines. Failures are logged, never thrown.
    void SaveTaskList(const std::string& fileName);
    std::string TaskFilePath() const; // program folder + "CourseInfo.xml"
    // Changes of the list are made durable once per turn of the event loop (a record each in
    // the journal beside the task file); this does it at once.
    void FlushTaskFile() override { FlushTaskFile(false); }

    // ---- commands ----
    // Appends a Waiting row (no row for a blank Path).
    void AddUploadTask(const std::string& params, const std::string& fileName = "");
    void DeleteTask(int index);
    // The edit of a failed task: new parameter string and target column (kept in the file).
    void RewriteTask(int index, const std::string& params, const std::string& target);
    // Where LoadTaskList sends each stored text; default AddUploadTask(text).
    void SetCommandHandler(std::function<void(const std::string&)> handler);

    // ---- gates ----
    // The timed-upload window: the selection does nothing while false.
    bool FUploadAllowed = true;
    // The edit dialog is open. Closing it (false) re-arms the selection when no task runs.
    void SetEditing(bool editing);
    bool Editing() const override { return FEditing; }

    // ---- state ----
    const TTaskList& TaskList() const { return *FTaskList; }
    int TaskListCount() const { return FTaskList->FTaskListCount; }
    const TCourseInfoRec& CurTask() const { return FTaskList->FCurTask; }
    const TUploadSession& Session() const { return FSession; }
    const ISendEngine& Sender() const { return *FSender; }
    bool Sending() const { return FSession.FSending; }
    int Percent() const; // FPercent of the sending engine
    TClientConfig& Config() { return FConfig; }
    const TClientConfig& Config() const { return FConfig; }
    const TStateTexts& Texts() const { return FTexts; }
    const std::string& ProgramDir() const { return FProgramDir; }
    // TrustedHosts and WebIP of the configuration, read at each check (main thread only).
    const TTrustedHosts& Trusted() const { return FTrusted; }
    TTrustedHosts& Trusted() { return FTrusted; }
    // This PC's addresses, as the route decisions see them.
    std::vector<std::string> OwnAddresses() const;

    // ---- handlers (tests call them directly) ----
    void tmrSelectInfoTimer();                       // SelectNextTask
    void tmrUploadProcessingTimer();                 // progress display
    void RequestGetPath();                           // WM_UPLOAD_START
    void WmEngineNotify(int code, long long lParam); // WM_ENGINE_NOTIFY
    // A posted WM_ENGINE_NOTIFY from any thread (what the engines' callbacks call).
    void PostEngineNotify(int code, long long lParam);
    // Runs call on the main thread later, in posting order; callable from any thread.
    void Post(std::function<void()> call) { FPosts.Post(std::move(call)); }
    // The results NOTIFY_ROUTES gives the download side go here; the download flow sets it.
    void SetDownLoadNotifyHandler(std::function<void(int code, long long lParam)> handler);

    TLoopTimer tmrSelectInfo;       // 5000 ms
    TLoopTimer tmrUploadProcessing; // 1000 ms
    // A task file that could not be written is tried again this often; the tasks stay in
    // the list meanwhile.
    static constexpr int TASK_FILE_RETRY_MS = 10000;
    TLoopTimer tmrTaskFileRetry;

    // For the view: a row was added, changed, showed progress or was removed (row, TRowChange).
    TNotifier<int, int> RowChanged;
    // A row (by its serial) is about to be removed; RowChanged follows.
    TNotifier<std::uint64_t> RowRemoving;

private:
    // IUploadHost
    void SetSelectTimer(bool enabled) override;
    void SetProgressTimer(bool enabled) override;
    void ShowBalloon(const std::string& text) override;
    void PostUploadStart() override;
    std::chrono::system_clock::time_point Now() const override;
    void StartProgram(const std::string& commandLine) override;

    void OnRowChange(int row, TRowChange change);
    // rewrite: the whole task file from the list, with a new journal.
    void FlushTaskFile(bool rewrite);
    // The rows the task file holds: (serial, stored text) of each row not done.
    std::vector<std::pair<std::uint64_t, std::string>> StoredTasks() const;
    void SyncSettings();

    TClientConfig FConfig;
    std::string FProgramDir;
    // Calls posted from other threads; declared before the engines so that it outlives them.
    TPostQueue FPosts;
    TMainFormDeps FDeps;
    TStateTexts FTexts;
    bool FEditing = false;
    bool FLoadingTasks = false;
    bool FTaskFileDirty = false; // a change of the list is not written yet
    bool FFlushPosted = false;   // its write is queued for the end of this turn
    std::string FTaskFileError;  // why the last write failed; empty once it succeeds
    bool FTimersRunning = false;
    std::function<void(const std::string&)> FCommandHandler;
    std::function<void(int, long long)> FDownLoadNotify;

    // Order matters: the engines outlive the logic that drives them.
    std::shared_ptr<ISendEngine> FSender;
    std::shared_ptr<ICopyEngine> FCopier;
    std::shared_ptr<IResumeStore> FResume;
    TUploadSession FSession;
    TUploadSettings FSettings;
    TTrustedHosts FTrusted;
    std::unique_ptr<TTaskList> FTaskList;
    std::unique_ptr<TTaskFileKeeper> FTaskFile;
    std::unique_ptr<TUploadContext> FCtx;
    std::unique_ptr<TRegistration> FRegistration;
    std::unique_ptr<TDelivery> FDelivery;
    // Set by StopEngines: queued notifications and start messages are dropped from then on.
    bool FEnginesStopped = false;
};

} // namespace kastrel::client
