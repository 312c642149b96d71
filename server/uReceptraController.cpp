#include "server/uReceptraController.h"

#include <filesystem>

#include "common/uIniFile.h"
#include "common/uInstallPaths.h"
#include "common/uLog.h"
#include "server/uTransCodeCommands.h"
#include "transcode/uTransCode.h"

namespace kastrel::server {

TReceptraController::TReceptraController(std::string programFolder, TUserNotice notice,
                                         std::string bindAddress, TRecvTiming timing)
    : FFolder(std::move(programFolder)), FNotice(std::move(notice)), FBind(std::move(bindAddress)),
      FTiming(timing) {}

TReceptraController::~TReceptraController() {
    if (FCreated) FormDestroy();
}

std::string TReceptraController::IniPath() const {
    return IniPathFor(FFolder, SERVER_INI_BASE);
}

void TReceptraController::FormCreate() {
    FCreated = true;
    // First start: the install's default ini, else the built-in defaults, so that the operator
    // finds a complete file to edit while the program runs.
    const std::string ini = IniPath();
    const bool seeded = SeedIniFromInstall(ini);
    FConfig = LoadServerConfig(ini);
    std::error_code ec;
    if (!seeded && !std::filesystem::exists(ini, ec)) {
        try {
            SaveServerConfig(ini, FConfig);
        } catch (const std::exception& e) {
            WriteLog(e.what());
        }
    }
    if (!FConfig.LogoTitle.empty()) FHint = FConfig.LogoTitle;

    std::string why;
    FTransCoder = TTransCodeLibrary::Load(TTransCodeLibrary::Candidates(FConfig), FConfig, why);
    if (FTransCoder)
        WriteLog("TransCode library: " + FTransCoder->Path());
    else
        WriteLog("No transcoder (" + why + "): /ConvetMp4 answers " + std::to_string(TC_NO_TRANSCODER));
    FTransCode = std::make_unique<TTransCodeJobs>(FTransCoder.get());

    std::string root = StorageRootOf(FConfig, FFolder);
    TRecvOptions options;
    options.timing = FTiming;
    options.timing.stallTimeoutMs = static_cast<unsigned>(FConfig.StallTimeout) * 1000u;
    options.bindAddress = FBind;
    options.codePage = FConfig.CodePage;
    TAllowList allow;
    try {
        allow = TAllowList(FConfig.AllowFrom);
    } catch (const std::exception& e) {
        // A typo must not open the port to everyone: fall back to the private default.
        WriteLog(std::string("Receptra.ini [Security] AllowFrom: ") + e.what() + "; using " +
                 DEFAULT_ALLOW_FROM);
    }
    options.allowFrom = allow;
    try {
        FStorage = std::make_unique<TStorageRoots>(root);
        WriteLog("Storage root: " + FStorage->Root());
    } catch (const std::exception& e) {
        // Without a root every path is refused; transfers fail visibly instead of landing anywhere.
        WriteLog(e.what());
        FNotice(e.what());
    }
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
    FEngine = std::make_unique<TRecvEngine>(std::move(options));
    FEngine->SetKbps(FConfig.Kbps);
    FEngine->CreateWorkers(FConfig.Number);

    if (!StartEngine()) return;

    FHttp = std::make_unique<THttpCommandService>(allow);
    // The commands register here as their units arrive.
    AddTransCodeCommands(*FHttp, *FTransCode, FStorage.get());
    if (!FHttp->Start(FBind, FConfig.HttpPort)) {
        std::string text = "HttpServer端口：" + std::to_string(FConfig.HttpPort) + "打开失败";
        WriteLog(text);
        FNotice(text);
        FHttp.reset();
    } else {
        WriteLog("HTTP command service on port " + std::to_string(FHttp->Port()));
    }
}

bool TReceptraController::StartEngine() {
    try {
        FEngine->Start(FConfig.UploadPort);
        WriteLog("Receiving on upload port " + std::to_string(FEngine->SocketMgr().BoundPort()) + " with " +
                 std::to_string(FConfig.Number) + " workers");
        return true;
    } catch (const std::exception& e) {
        WriteLog(e.what());
        FNotice(e.what());
        return false;
    }
}

void TReceptraController::tmrTransCodeTimer() {
    if (FTransCode) FTransCode->tmrTransCodeTimer();
}

void TReceptraController::RestartEngine(int newPort) {
    if (!FEngine) return;
    FEngine->Stop();
    if (newPort > 0) FConfig.UploadPort = newPort;
    StartEngine();
}

void TReceptraController::FormDestroy() {
    if (!FCreated) return;
    FCreated = false;
    // The engine stops first: no connection writes while the rest goes down.
    FEngine.reset();
    // Then the HTTP service, so that no command runs on what follows.
    FHttp.reset();
    // No command runs any more: the jobs can go, and then the library they run in.
    if (FTransCode) FTransCode->ReleaseAll();
    FTransCode.reset();
    FTransCoder.reset();
    try {
        SaveServerConfig(IniPath(), FConfig);
    } catch (const std::exception& e) {
        WriteLog(std::string("Cannot write the configuration: ") + e.what());
        FNotice(e.what());
    }
}

} // namespace kastrel::server
