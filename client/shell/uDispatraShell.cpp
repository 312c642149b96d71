/*
 * Builds the client's parts around the main form, links them and takes them down again. Commands
 * from UDP, the task file, the start argument and a second start meet in HandleCommand, whose
 * dispatcher calls back into this object as its host; the host methods mostly forward to the form
 * or the download flow. FormCreate must run before the form is used, FormShow then lets the timing
 * decide about uploads, and FormDestroy closes the channels before it saves. Settings live in the
 * form's configuration once it exists, and row states are mirrored in FRowStates for status
 * queries and metrics.
 */
#include "client/shell/uDispatraShell.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "client/intake/uUrlProtocol.h"
#include "common/platform/uPath.h"
#include "common/uAllowFrom.h"
#include "common/uIniFile.h"
#include "common/uInstallPaths.h"
#include "common/uLog.h"
#include "common/uPaths.h"

namespace kastrel::client {

namespace {

// Headless: no window or tray; balloons become log lines.
class TLogUi : public IShellUi {
public:
    void ShowBalloon(const std::string& text) override { WriteLog(text); }
    void ShowUploadPage() override {}
};

// A list that cannot be parsed does not stop the start: it is logged and the default list replaces
// the whole setting, not just the bad entry.
TAllowList MakeAllowList(const std::string& ranges) {
    try {
        return TAllowList(ranges);
    } catch (const std::exception& e) {
        WriteLog(std::string("AllowFrom not usable, default ranges used: ") + e.what());
        return TAllowList();
    }
}

// The fallback is parsed outside the try block, so it must itself be a valid list; key only names
// the setting in the log.
TAllowList MakeAllowList(const std::string& ranges, const char* key, const char* fallback) {
    try {
        return TAllowList(ranges);
    } catch (const std::exception& e) {
        WriteLog(std::string(key) + " not usable, " + fallback + " used: " + e.what());
        return TAllowList(fallback);
    }
}

// Two spellings of one folder: either separator, with or without a trailing one.
bool SameFolder(const std::string& a, const std::string& b) {
    // "C:\data\" and "C:/data" both become "C:/data"; the size check keeps the root "/" from
    // becoming empty. Only the text is compared: letter case, ".." and links are not resolved.
    auto norm = [](std::string p) {
        std::replace(p.begin(), p.end(), '\\', '/');
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        return p;
    };
    return norm(a) == norm(b);
}

// Delphi's StrToInt: optional sign and decimal digits, nothing else.
bool StrToInt(const std::string& text, int& out) {
    if (text.empty()) return false;
    size_t pos = 0;
    try {
        // stoll skips leading blanks and stops at the first character that is no digit. "80x"
        // gives pos 2 against size 3 and is refused, and the isspace check refuses " 80", which
        // pos alone would let through. 2147483648 fits a long long but exceeds INT32_MAX, so it is
        // refused instead of cut down; still larger numbers throw. On failure out keeps its value.
        long long v = std::stoll(text, &pos, 10);
        if (pos != text.size() || v < INT32_MIN || v > INT32_MAX ||
            std::isspace(static_cast<unsigned char>(text[0])))
            return false;
        out = static_cast<int>(v);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

// FTiming takes its clock from FDeps because deps has been moved from by then; this relies on
// FDeps being declared before FTiming. The callback is how FTiming switches the one-second timer
// on and off.
TDispatraShell::TDispatraShell(std::string programDir, TShellDeps deps)
    : FProgramDir(std::move(programDir)), FDeps(std::move(deps)), FTiming(FDeps.timeOfDay, [this](bool on) {
          if (on)
              tmrTiming.start(1000);
          else
              tmrTiming.stop();
      }) {
    // The dialogs and the ui are used without null checks from here on, so both defaults must be
    // filled in first.
    if (!FDeps.dialogs) FDeps.dialogs = HeadlessDialogs();
    if (!FDeps.form.ui) FDeps.form.ui = std::make_shared<TLogUi>();
    if (FDeps.iniPath.empty()) FDeps.iniPath = IniPathFor(FProgramDir, CLIENT_INI_BASE);
    if (FDeps.programPath.empty()) FDeps.programPath = GetExePath();
    FIniPath = FDeps.iniPath;
    // The gate exists before the form does, so it posts through FPosts and not through the form's
    // queue.
    FGate = std::make_unique<TMainThreadGate>([this](std::function<void()> f) { FPosts.Post(std::move(f)); });
    tmrTiming.setInterval(1000);
    tmrTiming.SetHandler([this] { tmrTimingTimer(); });
}

TDispatraShell::~TDispatraShell() {
    // A shell that never reached FormCreate has no form and nothing to save.
    if (FCreated && !FDestroyed) FormDestroy();
}

void TDispatraShell::FormCreate(const std::string& startArgument) {
    FStartArgument = startArgument;
    // LoadConfig, then the windows of the timed upload from it.
    TClientConfig config = LoadClientConfig(FIniPath);
    FTexts = ApplyLanguage(config);
    // The link handler names the executable itself; a program folder other than the one a
    // start without --home takes (the executable's own, or the account's for an install) is
    // passed on.
    const std::string exeFolder = Utf8Of(PathOf(FDeps.programPath).parent_path()) + "/";
    const std::string ownFolder =
        InstallDataDirFor(FDeps.programPath).empty() ? exeFolder : AccountProgramFolder();
    RegisterUrlProtocol(FDeps.programPath, SameFolder(ownFolder, GetExeDir()) ? "" : GetExeDir(),
                        FDeps.setDefaultUrlHandler);
    // These values are taken out now because config is moved into the controller below; afterwards
    // the settings are read and changed through FForm->Config().
    TAllowList allow = MakeAllowList(config.AllowFrom);
    int codePage = config.CodePage;
    int udpPort = config.UDPPort;
    // The controller creates the engines and takes the local addresses.
    FForm = std::make_unique<TMainForm>(std::move(config), FProgramDir, FDeps.form);
    FManual = std::make_unique<TManualTasks>(static_cast<IManualTaskHost&>(*this), *FDeps.dialogs, FSchedule);
    FCreated = true;
    CreateDownLoad();
    RebuildTiming();
    FForm->FUploadAllowed = false; // closed until the window is shown
    FDispatcher = std::make_unique<TCommandDispatcher>(static_cast<ICommandHost&>(*this), GetExeDir());

    // The command is copied into the closure, which runs later on the main thread, after the
    // receiving call may have ended.
    FUdp = std::make_unique<TUdpIntake>(allow, codePage, [this](const std::string& command) {
        FGate->Post([this, command] { HandleCommand(command); });
    });
    // A port in use does not stop the start. Port() then stays 0, which is what the retry timer
    // looks for.
    if (FUdp->Bind(udpPort))
        WriteLog("Initialize UDP Port:" + std::to_string(FUdp->Port()));
    else
        WriteLog("UDP command port " + std::to_string(udpPort) + " is tried again every " +
                 std::to_string(PORT_RETRY_MS / 1000) + " s");

    // Saved tasks first, then this start's own command.
    FForm->SetCommandHandler(
        [this](const std::string& text) { HandleCommand(text, TCommandSource::Stored); });
    // The handler is set before the load, so that commands from the file have somewhere to go; it
    // marks them as Stored, unlike the start argument, which runs as Live.
    FForm->LoadTaskList(FForm->TaskFilePath());
    if (!FStartArgument.empty() && FStartArgument != "-OSBOOT") HandleCommand(FStartArgument);
    FStartArgument.clear();

    THttpServerOptions tuning = THttpIntake::DefaultTuning();
    tuning.maxPerAddress = static_cast<unsigned>(FForm->Config().HttpMaxConnectionsPerPeer);
    tuning.maxConnections = static_cast<unsigned>(FForm->Config().HttpMaxConnections);
    tuning.requestHeadSeconds = static_cast<unsigned>(FForm->Config().RequestHeadSeconds);
    FHttp = std::make_unique<THttpIntake>(
        static_cast<ICommandHost&>(*this), [this](std::function<void()> f) { FPosts.Post(std::move(f)); },
        allow, codePage, tuning);
    // Set before the port is opened, so the first request already finds the metrics. The form and
    // the download controller are declared before FHttp and so are destroyed after it, which keeps
    // the pointers collected here valid.
    FHttp->SetMetrics(
        [this] {
            TClientMetrics::TSources s;
            s.sender = &FForm->Sender();
            s.upload = &FForm->Session().FCounters;
            s.retries = &FForm->TaskList().FRetries;
            s.download = &FDownLoad->Engine();
            s.http = &FHttp->Requests();
            return FMetrics.Render(s, static_cast<std::int64_t>(std::time(nullptr)));
        },
        MakeAllowList(FForm->Config().StatusAllowFrom, "StatusAllowFrom", "127.0.0.0/8,::1"));
    // The restored rows were added before RowChanged was connected, so they are entered here once;
    // the two handlers below keep the states current from then on.
    for (const TUploadRow& r : FForm->TaskList().Rows()) FRowStates.Set(r.Serial, r.ProcessingID, r.State);
    CountTasks();
    FForm->RowChanged.Connect([this](int row, int change) {
        // A removed row is not looked up by its index; RowRemoving drops its state by serial
        // number instead.
        if (static_cast<TRowChange>(change) != TRowChange::Removed) {
            const TUploadRow& r = FForm->TaskList().Row(row);
            FRowStates.Set(r.Serial, r.ProcessingID, r.State);
        }
        RowsChanged();
    });
    FForm->RowRemoving.Connect([this](std::uint64_t serial) { FRowStates.Remove(serial); });
    // Opened after the tasks, row states and metrics are in place, so an early status query does
    // not find them half built.
    if (!OpenHttpPort(FForm->Config().HttpPort))
        WriteLog("HTTP command port " + std::to_string(FForm->Config().HttpPort) + " is tried again every " +
                 std::to_string(PORT_RETRY_MS / 1000) + " s");
    tmrPortRetry.setInterval(PORT_RETRY_MS);
    tmrPortRetry.SetHandler([this] { tmrPortRetryTimer(); });
    tmrPortRetry.start();
    FForm->StartTimers();
}

void TDispatraShell::CreateDownLoad() {
    // The caller's timer intervals are kept from this copy, while the callbacks below are replaced
    // by the shell's own.
    TDownLoadDeps d = FDeps.download;
    d.post = [this](std::function<void()> f) { FForm->Post(std::move(f)); };
    d.balloon = [this](const std::string& text) { FDeps.form.ui->ShowBalloon(text); };
    d.showPage = [this] { FDeps.form.ui->ShowDownLoadPage(); };
    // Asked at each use, because a command can change the path while the program runs; the editor
    // port below is copied once.
    d.downLoadPath = [this] { return FForm->Config().DownLoadPath; };
    d.now = [this] { return FDeps.form.clock ? FDeps.form.clock->Now() : std::chrono::system_clock::now(); };
    TDownLoadFlowSettings settings;
    settings.LocalIPList = FForm->Session().FLocalIPList;
    settings.ProgramDir = IncludeTrailingSeparator(FProgramDir);
    settings.EditorPort = FForm->Config().EditorPort;
    settings.HostRefusal = [this](const std::string& host, bool samePC) {
        // This PC's own addresses are handed to the check only for a samePC request; otherwise the
        // extra list is empty.
        return FForm->Trusted().Refusal(host, samePC ? FForm->OwnAddresses() : std::vector<std::string>{});
    };
    settings.CourseHostRefusal = [this](const std::string& host) {
        return FForm->Trusted().StorageRefusal(host);
    };
    FDownLoad = std::make_unique<TDownLoadController>(std::move(d), FForm->Texts(), std::move(settings),
                                                      JoinPath(FProgramDir, DOWNLOAD_ROWS_FILE_NAME));
    // The download side's results of WM_ENGINE_NOTIFY (NOTIFY_ROUTES) belong to the download flow.
    FForm->SetDownLoadNotifyHandler([this](int code, long long lParam) {
        FMetrics.CountDownload(code);
        FDownLoad->Flow().HandleEngineNotify(code, lParam, "");
    });
    // Started after the notification handler is set, so that no early result is missed.
    FDownLoad->Start();
}

// FormCreate left uploads closed. FTiming decides here whether they may run, and SyncGate passes
// the decision to the form.
void TDispatraShell::FormShow() {
    FTiming.FormShow();
    SyncGate();
}

void TDispatraShell::FormDestroy() {
    if (!FCreated || FDestroyed) return;
    // Set before anything is stopped: a row update still in the queue sees it and leaves the
    // channels and counts alone, and a second call returns at once.
    FDestroyed = true;
    // Channels first: no command may arrive while the list is being saved. Closing the gate
    // releases request threads that wait on this thread before their servers are joined.
    FGate->Close();
    if (FHttp) FHttp->Stop();
    if (FUdp) FUdp->Stop();
    FForm->StopTimers();
    tmrTiming.stop();
    FDownLoad->Stop();
    // The engines stop before the list is saved, so they do not change tasks while it is written.
    FForm->StopEngines();
    FForm->SaveTaskList(FForm->TaskFilePath());
    // This can run from the destructor, where an escaping exception would end the program, so a
    // failed save is only logged.
    try {
        SaveClientConfig(FIniPath, FForm->Config());
    } catch (const std::exception& e) {
        WriteLog(std::string("Configuration not saved: ") + e.what());
    }
    WriteLog("Application Exit");
}

void TDispatraShell::HandleCommand(const std::string& command, TCommandSource source) {
    // A project command dates its task today and leaves the times empty; the dialogs that
    // follow see the same values.
    if (ClassifyCommand(command) == TCommandForm::Project) {
        // Other forms of command leave the schedule as the last dialog or project command set it.
        FSchedule.FArrangeDate = Today();
        FSchedule.FStartTime.clear();
        FSchedule.FStopTime.clear();
    }
    FDispatcher->HandleCommand(command, source);
}

// The window is raised even for an empty argument, so a plain second start just shows the running
// program.
void TDispatraShell::CopyDataCommand(const std::string& command) {
    FDeps.form.ui->BringToFront();
    WriteLog(command);
    if (!command.empty()) HandleCommand(command);
}

// The first change posts one closure and the rest return at the flag: 50 changes in one turn give
// one snapshot, taken after the last of them. The flag is cleared before publishing, so a change
// made meanwhile posts again.
void TDispatraShell::RowsChanged() {
    if (FRowsDirty) return;
    FRowsDirty = true;
    FPosts.Post([this] {
        FRowsDirty = false;
        if (FHttp && !FDestroyed) FHttp->PublishRows();
        if (!FDestroyed) CountTasks();
    });
}

void TDispatraShell::CountTasks() {
    FMetrics.SetTasks(FRowStates.Counts());
}

bool TDispatraShell::OpenHttpPort(int port) {
    return FHttp->OpenHttpPort(port);
}

// Port 0 means not open, so a working channel is left alone. The numbers are read from the
// configuration at each tick, so a port changed in the dialog is the one tried next.
void TDispatraShell::tmrPortRetryTimer() {
    if (FUdp && FUdp->Port() == 0) {
        const int udpPort = FForm->Config().UDPPort;
        // Bind logs each failure; a retry stays quiet until it succeeds.
        if (FUdp->Bind(udpPort, true)) WriteLog("Initialize UDP Port:" + std::to_string(FUdp->Port()));
    }
    if (FHttp && FHttp->Port() == 0) FHttp->OpenHttpPort(FForm->Config().HttpPort, true);
}

void TDispatraShell::actSettingPortExecute() {
    TClientConfig& c = FForm->Config();
    // The dialog edits both ports as text, so what comes back may be no number and is checked
    // below.
    std::string upload = std::to_string(c.UploadPort);
    std::string http = std::to_string(c.HttpPort);
    if (!FDeps.dialogs->PortSetting(upload, http)) return;
    int value = 0;
    if (!StrToInt(upload, value)) {
        FDeps.dialogs->ShowError("'" + upload + "' is not a valid integer value");
        return;
    }
    c.UploadPort = value; // stays changed even when the HTTP field fails below
    if (!StrToInt(http, value)) {
        FDeps.dialogs->ShowError("'" + http + "' is not a valid integer value");
        return;
    }
    // Stored before the opening is tried: if that fails, the retry timer still reads the new
    // number and it is still saved at exit.
    c.HttpPort = value;
    OpenHttpPort(value);
}

void TDispatraShell::N1Click() {
    // Keeps a tick from rechecking the window while the dialog is open.
    tmrTiming.stop();
    TClientConfig& c = FForm->Config();
    bool active = c.TimingActive;
    TTimeOfDay start = 0, stop = 0;
    ParseTimeOfDay(c.TimingStartTime, start);
    ParseTimeOfDay(c.TimingStopTime, stop);
    if (FDeps.dialogs->Timing(active, start, stop)) {
        c.TimingActive = active;
        c.TimingStartTime = FormatTimeOfDay(start);
        c.TimingStopTime = FormatTimeOfDay(stop);
        // RebuildTiming reads the times back from the configuration, so the three settings above
        // must be stored first.
        RebuildTiming();
    }
    // Runs after OK and cancel alike, because the timer was stopped in both cases and is started
    // again only through FTiming's callback.
    FTiming.DialogClosed();
}

void TDispatraShell::mniShowVerClick() {
    FDeps.dialogs->ShowInfo(VersionBoxCaption(FForm->Config()), VersionBoxText());
}

void TDispatraShell::tmrTimingTimer() {
    FTiming.CheckTimingWindow();
    SyncGate();
}

const TClientConfig& TDispatraShell::Config() const {
    return FForm->Config();
}

// The form reads its own copy of the flag, so a decision of FTiming reaches uploads only through
// this copy, made when the window is shown and at each timer tick.
void TDispatraShell::SyncGate() {
    FForm->FUploadAllowed = FTiming.FUploadAllowed;
}

// The configuration's texts are the source for the windows, both at start and after the dialog.
void TDispatraShell::RebuildTiming() {
    const TClientConfig& c = FForm->Config();
    TTimeOfDay start = 0, stop = 0;
    ParseTimeOfDay(c.TimingStartTime, start);
    ParseTimeOfDay(c.TimingStopTime, stop);
    FTiming.RebuildTimingWindows(c.TimingActive, start, stop);
}

// ---- ICommandHost ----

TCommandSettings TDispatraShell::Settings() const {
    // Commands and the manual dialogs share one set of defaults, so values kept by a dialog
    // through SetDefaults also apply to the next command.
    return Defaults();
}

std::string TDispatraShell::DownLoadPath() const {
    return FForm->Config().DownLoadPath;
}

void TDispatraShell::SetDownLoadPath(const std::string& path) {
    // Changes the setting in memory only; the file is written in FormDestroy.
    FForm->Config().DownLoadPath = path;
}

std::string TDispatraShell::Today() const {
    // Goes through Now(), so a clock given by the caller also decides the date.
    return FormatLocalDate(Now());
}

void TDispatraShell::AddUploadTask(const std::string& params) {
    FForm->AddUploadTask(params);
}

// ---- IManualTaskHost ----

TTaskDefaults TDispatraShell::Defaults() const {
    const TClientConfig& c = FForm->Config();
    // The values are matched by position and are all strings, so the order must follow the fields
    // of TTaskDefaults: a swap would still compile.
    return {c.RoomName, c.WebIP, c.WebPort, c.CourseName, c.MainTeacher, c.Title};
}

void TDispatraShell::SetDefaults(const TTaskDefaults& d) {
    TClientConfig& c = FForm->Config();
    c.RoomName = d.RoomName;
    c.WebIP = d.WebIP;
    c.WebPort = d.WebPort;
    c.CourseName = d.CourseName;
    c.MainTeacher = d.MainTeacher;
    c.Title = d.Title;
}

void TDispatraShell::AddUploadTask(const std::string& params, const std::string& fileName) {
    FForm->AddUploadTask(params, fileName);
}

std::chrono::system_clock::time_point TDispatraShell::Now() const {
    return FDeps.form.clock ? FDeps.form.clock->Now() : std::chrono::system_clock::now();
}

const TTaskList& TDispatraShell::Tasks() const {
    return FForm->TaskList();
}

void TDispatraShell::SetEditing(bool editing) {
    FForm->SetEditing(editing);
}

void TDispatraShell::RewriteTask(int row, const std::string& params, const std::string& target) {
    FForm->RewriteTask(row, params, target);
}

bool TDispatraShell::AskDownLoadPath(std::string& path) {
    return FDeps.dialogs->DownLoadPath(path);
}

bool TDispatraShell::FetchCourseList(const std::string& command, std::vector<std::string>& paths) {
    return FDownLoad->Flow().FetchCourseList(command, paths);
}

void TDispatraShell::AddDownLoadItem(const TDownLoadRequest& r) {
    FDownLoad->Flow().AddDownLoadItem(r.CourseURL, r.LMSIP, r.LMSPort, r.LMSUserID, r.LMSResourceID,
                                      r.CourseHost);
}

void TDispatraShell::PostEngineNotify(int code, long long lParam) {
    // Results for the download side come back through the handler set in CreateDownLoad, where
    // they are also counted for the metrics.
    FForm->PostEngineNotify(code, lParam);
}

void TDispatraShell::FlushTaskFile() {
    FForm->FlushTaskFile();
}

bool TDispatraShell::TaskRunning() const {
    return FForm->TaskList().TaskActive();
}

std::string TDispatraShell::CurProcessingID() const {
    return FForm->CurTask().ProcessingID;
}

int TDispatraShell::Percent() const {
    return FForm->Percent();
}

// Answers from FRowStates and not from the task list, which belongs to the main thread.
bool TDispatraShell::FindRowState(const std::string& processingID, std::string& state) const {
    return FRowStates.Find(processingID, state);
}

// Walks the task list itself, so it needs the main thread. The pairs are copies and stay valid
// when rows change later.
std::vector<std::pair<std::string, std::string>> TDispatraShell::ProcessingRows() const {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const TUploadRow& row : FForm->TaskList().Rows()) rows.emplace_back(row.ProcessingID, row.State);
    return rows;
}

std::string TDispatraShell::SucceededText() const {
    // Taken from the same texts that TaskStateName compares row states with, so both agree in any
    // language.
    return FForm->Texts().Succeeded;
}

std::string TDispatraShell::FailedText() const {
    return FForm->Texts().Failed;
}

void TDispatraShell::ShowBalloon(const std::string& text) {
    // Without a window the default ui turns this into a log line.
    FDeps.form.ui->ShowBalloon(text);
}

const TTrustedHosts& TDispatraShell::Trusted() const {
    return FForm->Trusted();
}

std::vector<std::string> TDispatraShell::OwnAddresses() const {
    return FForm->OwnAddresses();
}

} // namespace kastrel::client
