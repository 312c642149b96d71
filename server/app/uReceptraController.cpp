/*
 * Builds the server from its ini file and takes it down again. FormCreate loads the configuration,
 * then makes the transcoding jobs, the storage root and the receiving engine, and once the upload
 * port listens it starts the publisher and the HTTP service. These parts hold raw pointers to one
 * another, so FormDestroy releases the users before what they use. Status requests run beside this
 * and are kept from a vanishing engine by FStatusLock. RestartEngine changes the port in FConfig,
 * and FormDestroy writes FConfig back to the ini.
 */
#include "server/app/uReceptraController.h"

#include "server/commands/uFileDigestCommand.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "common/uConfig.h"
#include "common/uIniFile.h"
#include "common/uInstallPaths.h"
#include "common/uLog.h"
#include "server/commands/uCourseCommands.h"
#include "server/commands/uDiskSizeCommand.h"
#include "server/commands/uFileDigestCommand.h"
#include "server/commands/uRecordInfoCommand.h"
#include "server/commands/uTransCodeCommands.h"
#include "server/commands/uWriteProjectCommand.h"
#include "server/packaging/uMp4Packager.h"
#include "server/status/uStatusService.h"
#include "transcode/uTransCode.h"

#include <algorithm>
#include <thread>

namespace kastrel::server {

TReceptraController::TReceptraController(std::string programFolder, TUserNotice notice,
                                         std::string bindAddress, TRecvTiming timing)
    : FFolder(std::move(programFolder)), FNotice(std::move(notice)), FBind(std::move(bindAddress)),
      FTiming(timing) {}

// An earlier explicit FormDestroy has cleared FCreated, so the teardown does not run twice.
TReceptraController::~TReceptraController() {
    if (FCreated) FormDestroy();
}

std::string TReceptraController::IniPath() const {
    return IniPathFor(FFolder, SERVER_INI_BASE);
}

// FCreated is set before anything is built, so the destructor also cleans up after the early
// return below or an exception part way. FBoard comes early because the engine, the publisher and
// the HTTP observer all report to it.
void TReceptraController::FormCreate() {
    FCreated = true;
    FStartedAt = static_cast<std::int64_t>(std::time(nullptr));
    FBoard = std::make_unique<TStatusBoard>();
    // First start: the install's default ini, else the built-in defaults, so that the operator
    // finds a complete file to edit while the program runs.
    const std::string ini = IniPath();
    // Seeding comes before loading, so a freshly copied ini is the one that is read.
    const bool seeded = SeedIniFromInstall(ini);
    FConfig = LoadServerConfig(ini);
    std::error_code ec;
    // Only a missing file is written, so an operator's ini is not replaced here. A failed write is
    // logged and the start goes on with the values in memory.
    if (!seeded && !std::filesystem::exists(ini, ec)) {
        try {
            SaveServerConfig(ini, FConfig);
        } catch (const std::exception& e) {
            WriteLog(e.what());
        }
    }
    if (!FConfig.LogoTitle.empty()) FHint = FConfig.LogoTitle;

    std::string why;
    // Most of these values are copied a second time in MediaTransCodeSettings, for the helpers
    // that run the jobs. A new transcoding setting has to be added in both places, or the library
    // check and the helpers work with different values.
    TTransCodeSettings settings;
    settings.preset = FConfig.TransCodePreset;
    settings.crf = FConfig.TransCodeCRF;
    settings.audioKbps = FConfig.TransCodeAudioKbps;
    settings.maxWidth = FConfig.TransCodeMaxWidth;
    settings.maxHeight = FConfig.TransCodeMaxHeight;
    settings.maxJobs = FConfig.TransCodeMaxJobs;
    settings.maxSourcePixels = FConfig.TransCodeMaxSourcePixels;
    FTransCoder =
        TTransCodeLibrary::Load(TTransCodeLibrary::Candidates(FConfig.TransCodeLibrary), settings, why);
    FMediaHelper = media::FindMediaHelper();
    // Both the library and the helper program are needed. If either is missing, FMediaCoder stays
    // null and the job list is created with a null coder. The log names the missing helper when
    // the library was found, and otherwise the reason Load left in why.
    if (FTransCoder && !FMediaHelper.empty()) {
        WriteLog("TransCode library: " + FTransCoder->Path() + ", run by " + FMediaHelper);
        FMediaCoder = std::make_unique<media::TMediaTransCoder>(MediaTransCodeSettings());
    } else {
        WriteLog("No transcoder (" + (FTransCoder ? "no kastrel-media beside the program" : why) +
                 "): /ConvetMp4 answers " + std::to_string(TC_NO_TRANSCODER));
    }
    FTransCode = std::make_unique<TTransCodeJobs>(FMediaCoder.get());

    std::string root = StorageRootOf(FConfig, FFolder);
    TRecvOptions options;
    options.timing = FTiming;
    // The ini's seconds replace these two fields of the timing given to the constructor, whose
    // other fields stay: a StallTimeout of 30 becomes 30000 ms.
    options.timing.stallTimeoutMs = static_cast<unsigned>(FConfig.StallTimeout) * 1000u;
    options.timing.idleMs = static_cast<unsigned>(FConfig.IdleSeconds) * 1000u;
    options.bindAddress = FBind;
    options.codePage = FConfig.CodePage;
    // Parsed once and used three times: for the upload port here, and later for the publisher and
    // the HTTP service.
    TAllowList allow = ReadAllowList("AllowFrom", FConfig.AllowFrom, DEFAULT_ALLOW_FROM);
    options.allowFrom = allow;
    options.maxConnectionsPerPeer = static_cast<std::size_t>(FConfig.MaxConnectionsPerPeer);
    options.maxConnections = static_cast<std::size_t>(FConfig.MaxConnections);
    try {
        FStorage = std::make_unique<TStorageRoots>(root);
        WriteLog("Storage root: " + FStorage->Root());
    } catch (const std::exception& e) {
        // Without a root every path is refused; transfers fail visibly instead of landing anywhere.
        WriteLog(e.what());
        FNotice(e.what());
    }
    if (FStorage) {
        // Ownership is kept relative to the storage root, so without a root no owners object
        // exists and FOwners.get() passes null to the commands.
        FOwners = std::make_shared<TFolderOwners>(FStorage->Root(),
                                                  ReadAllowList("SharedSenders", FConfig.SharedSenders, ""));
        options.owners = FOwners;
        WriteLog("Course folders belong to the sender that made them" +
                 (FConfig.SharedSenders.empty() ? std::string()
                                                : "; these may write anywhere: " + FConfig.SharedSenders));
    }
    // The lambda keeps a raw pointer to the storage. That holds because FormDestroy leaves
    // FStorage in place and the member is declared before FEngine, so it is destroyed after it.
    options.mapPath = [storage = FStorage.get()](const std::string& path) {
        TPathMapping m;
        if (!storage) {
            m.reason = "no usable storage root";
            return m;
        }
        TStoragePath p = storage->Map(path);
        m.ok = p.ok;
        m.native = p.native;
        m.reason = p.reason;
        return m;
    };
    // Must be set before options is moved into the engine on the next line.
    options.stats->events = FBoard.get();
    FEngine = std::make_unique<TRecvEngine>(std::move(options));
    // Both callbacks hold the raw engine pointer, so the sampler has to be stopped before the
    // engine is destroyed, as FormDestroy does.
    FBoard->StartSampler([engine = FEngine.get()] { return engine->Stats().fileBytes.Value(); },
                         [engine = FEngine.get()] { return engine->Connections(); });
    FEngine->SetKbps(FConfig.Kbps);
    FEngine->SetLimitKbps(FConfig.LimitKbps);
    if (FConfig.LimitKbps > 0) {
        char rate[32];
        // Kilobits per second to megabytes per second: 20000 / 8000.0 prints as 2.5.
        std::snprintf(rate, sizeof rate, "%.1f", FConfig.LimitKbps / 8000.0);
        WriteLog("Receive rate limited to " + std::string(rate) +
                 " MB/s ([Upload] LimitKbps=" + std::to_string(FConfig.LimitKbps) + ")");
    }
    // Done once, before listening starts; RestartEngine stops and starts the same engine without
    // coming back here.
    FEngine->CreateWorkers(FConfig.Number);

    // A refused upload port ends the start here, with neither publisher nor HTTP service. What was
    // built so far stays until FormDestroy.
    if (!StartEngine()) return;
    StartPublisher(allow);

    FHttp = std::make_unique<THttpCommandService>(
        ReadAllowList("HttpAllowFrom", FConfig.HttpAllowFrom, DEFAULT_HTTP_ALLOW_FROM), allow, FStorage.get(),
        HttpTuning(THttpCommandService::DefaultTuning()));
    // Commands, status pages and the observer are all in place before Start opens the port, so the
    // first request already finds them.
    AddCommands(*FHttp);
    AddStatusPages(
        *FHttp, [this] { return StatusSources(); },
        ReadAllowList("StatusAllowFrom", FConfig.StatusAllowFrom, ""));
    FHttp->SetAnswerObserver(StatusObserver(*FBoard, FHttpCounts));
    if (!FHttp->Start(FBind, FConfig.HttpPort)) {
        std::string text = "HttpServer端口：" + std::to_string(FConfig.HttpPort) + "打开失败";
        WriteLog(text);
        FNotice(text);
        // With the pointer null, Http() reports no service and StatusSources shows the configured
        // port instead of a bound one.
        FHttp.reset();
    } else {
        WriteLog("HTTP command service on port " + std::to_string(FHttp->Port()));
    }
}

// Works on a copy: three limits come from the configuration, and every other field stays as the
// caller passed it.
THttpServerOptions TReceptraController::HttpTuning(THttpServerOptions o) const {
    o.maxPerAddress = static_cast<unsigned>(FConfig.HttpMaxConnectionsPerPeer);
    o.maxConnections = static_cast<unsigned>(FConfig.HttpMaxConnections);
    o.requestHeadSeconds = static_cast<unsigned>(FConfig.RequestHeadSeconds);
    return o;
}

// def is parsed outside the try block, so it must itself be a valid list; otherwise the exception
// reaches the caller.
TAllowList TReceptraController::ReadAllowList(const char* key, const std::string& text, const char* def) {
    try {
        return TAllowList(text);
    } catch (const std::exception& e) {
        // A typo must not open the port to everyone: fall back to the default.
        WriteLog(std::string("Receptra.ini [Security] ") + key + ": " + e.what() + "; using " + def);
        return TAllowList(def);
    }
}

void TReceptraController::AddCommands(THttpCommandService& http) {
    // Framelift runs in kept-alive helpers; without them the server runs and packaging has
    // no picture.
    if (!FFramelift && !FMediaHelper.empty()) {
        FFramelift = std::make_unique<media::TFrameliftHelpers>(FMediaHelper);
        WriteLog("Framelift: run by " + FMediaHelper);
    } else if (!FFramelift) {
        WriteLog("Framelift: no kastrel-media beside the program; /DisposeMp4 answers -2");
    }
    // Stays empty when there are no helpers, and is passed on to the packager command in that
    // state.
    TStillGrab grab;
    if (FFramelift)
        grab = [helpers = FFramelift.get()](const char* path, int64_t* d, int32_t* w, int32_t* h) {
            return helpers->Grab(path, d, w, h);
        };
    const TStorageRoots* roots = FStorage.get();
    AddCourseCommands(http, roots, FOwners.get());
    AddRecordInfoCommand(http, roots);
    AddDiskSizeCommand(http, roots);
    TWriteProjectLimits fetch;
    fetch.seconds = static_cast<unsigned>(FConfig.WriteProjectSeconds);
    // MiB to bytes: 2 becomes 2097152. The cast comes before the shift so that 4096 MiB, which is
    // 4294967296 bytes, does not overflow 32 bits.
    fetch.maxBytes = static_cast<std::uint64_t>(FConfig.WriteProjectMaxMiB) << 20;
    // Half the command workers at most, so that the CMS's other commands always find one.
    fetch.atOnce = std::max(1u, THttpCommandService::DefaultTuning().workerThreads / 2);
    AddProjectWriterCommand(http, roots, fetch);
    AddMp4PackagerCommand(http, roots, grab);
    AddTransCodeCommands(http, *FTransCode, roots);
    AddFileDigestCommand(http, roots, FOwners.get());
}

// Port 0 turns the publisher off. The folder list is parsed before anything is created, so a bad
// list leaves FPublisher null while the rest of the start continues.
void TReceptraController::StartPublisher(const TAllowList& allow) {
    if (FConfig.PublishPort == 0) return;
    std::vector<TPublishedFolder> folders;
    try {
        folders = ParsePublishedFolders(FConfig.PublishFolders);
    } catch (const std::exception& e) {
        WriteLog(std::string("Receptra.ini [Publish] Folders: ") + e.what() + "; the publisher stays off");
        return;
    }
    // The editing PCs download from it, so it answers the upload port's list.
    FPublisher = std::make_unique<TPublisher>(TPublisherMap(FStorage.get(), std::move(folders)), allow,
                                              HttpTuning(THttpServerOptions{}));
    // Registered before Start, so the first answer is counted too. Answers with status 405 are
    // counted as "other", the rest as "file".
    FPublisher->OnServed([this](const THttpRequest& r, int status, std::uint64_t bytes) {
        FPublisherCounts.Count(status == 405 ? "other" : "file", status);
        FBoard->Served({0, r.peerIP, r.path, status, bytes});
    });
    if (!FPublisher->Start(FBind, FConfig.PublishPort)) {
        FNotice("Publisher port " + std::to_string(FConfig.PublishPort) + " cannot be opened");
        FPublisher.reset();
        return;
    }
    WriteLog("Publisher on port " + std::to_string(FPublisher->Port()) + ": " + FConfig.PublishFolders);
}

// Shared by FormCreate and RestartEngine. A failed start is logged, shown through the notice and
// returned as false instead of thrown.
bool TReceptraController::StartEngine() {
    try {
        FEngine->Start(FConfig.UploadPort);
        WriteLog("Receiving on upload port " + std::to_string(FEngine->SocketMgr().BoundPort()) + " with " +
                 std::to_string(FConfig.Number) + " workers");
        WriteLog("Upload port: at most " + std::to_string(FConfig.MaxConnections) + " connections, " +
                 std::to_string(FConfig.MaxConnectionsPerPeer) +
                 " from one address; one without a packet for " + std::to_string(FConfig.IdleSeconds) +
                 " s (IdleSeconds) is closed");
        return true;
    } catch (const std::exception& e) {
        WriteLog(e.what());
        FNotice(e.what());
        return false;
    }
}

TStatusSources TReceptraController::StatusSources() const {
    TStatusSources s;
    // The shared lock is taken before any pointer is read and travels inside the result. As long
    // as a copy of hold lives, FormDestroy waits before it resets the engine, so callers should
    // drop the result soon.
    s.hold = std::make_shared<std::shared_lock<std::shared_mutex>>(FStatusLock);
    s.engine = FEngine.get();
    s.board = FBoard.get();
    s.transcode = FTransCode.get();
    s.http = &FHttpCounts;
    s.publisherHttp = FPublisher ? &FPublisherCounts : nullptr;
    TStatusSettings& t = s.settings;
    t.version = GetVersionText();
    t.startedAt = FStartedAt;
    t.storageRoot = FStorage ? FStorage->Root() : "";
    t.uploadPort = FEngine ? FEngine->SocketMgr().BoundPort() : FConfig.UploadPort;
    t.httpPort = FHttp ? FHttp->Port() : FConfig.HttpPort;
    t.publishPort = FPublisher ? FPublisher->Port() : 0;
    t.workers = FEngine ? static_cast<int>(FEngine->WorkerCount()) : 0;
    t.kbps = FConfig.Kbps;
    t.limitKbps = FConfig.LimitKbps;
    t.allowFrom = FConfig.AllowFrom;
    t.httpAllowFrom = FConfig.HttpAllowFrom;
    t.statusAllowFrom = FConfig.StatusAllowFrom;
    t.publishFolders = FConfig.PublishFolders;
    return s;
}

void TReceptraController::tmrTransCodeTimer() {
    if (FTransCode) FTransCode->tmrTransCodeTimer();
}

// Dereferences FTransCoder, so it may be called only once the library has loaded, as FormCreate
// checks.
media::TMediaTransCodeSettings TReceptraController::MediaTransCodeSettings() const {
    media::TMediaTransCodeSettings m;
    m.helper = FMediaHelper;
    m.library = FTransCoder->Path();
    m.preset = FConfig.TransCodePreset;
    m.crf = FConfig.TransCodeCRF;
    m.audioKbps = FConfig.TransCodeAudioKbps;
    m.maxWidth = FConfig.TransCodeMaxWidth;
    m.maxHeight = FConfig.TransCodeMaxHeight;
    m.maxSourcePixels = FConfig.TransCodeMaxSourcePixels;
    // One job per helper: the pool, not the library, bounds how many run.
    m.maxJobs = FConfig.TransCodeMaxJobs > 0
                    ? FConfig.TransCodeMaxJobs
                    : std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 4));
    return m;
}

void TReceptraController::RestartEngine(int newPort) {
    if (!FEngine) return;
    FEngine->Stop();
    // Stored before StartEngine, which reads the port from FConfig; FormDestroy later saves it, so
    // the choice lasts beyond this run. Zero or less keeps the current port.
    if (newPort > 0) FConfig.UploadPort = newPort;
    StartEngine();
}

// Does nothing before FormCreate or on a second call. The sampler stops ahead of the engine
// because its callbacks read the engine through a raw pointer.
void TReceptraController::FormDestroy() {
    if (!FCreated) return;
    FCreated = false;
    // The engine stops first: no connection writes while the rest goes down.
    if (FBoard) FBoard->StopSampler();
    {
        // A status request that is reading the engine finishes first; later ones find none.
        std::unique_lock<std::shared_mutex> lk(FStatusLock);
        FEngine.reset();
    }
    // Then the HTTP service and the publisher, so that no command runs on what follows.
    FHttp.reset();
    FPublisher.reset();
    // No command runs any more: the jobs can go, and then the library they run in.
    if (FTransCode) FTransCode->ReleaseAll();
    FTransCode.reset();
    FMediaCoder.reset();
    FTransCoder.reset();
    FFramelift.reset();
    // The destructor can run this method, and an exception leaving a destructor ends the program,
    // so a failed save is caught and reported here.
    try {
        SaveServerConfig(IniPath(), FConfig);
    } catch (const std::exception& e) {
        WriteLog(std::string("Cannot write the configuration: ") + e.what());
        FNotice(e.what());
    }
}

} // namespace kastrel::server
