#pragma once
// What Receptra's main window does from creation to destruction, without a window: it
// owns the configuration, the receiving engine and the HTTP command service, and starts
// and stops them in order. The GUI and the headless program each wrap one of these.
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "server/app/uServerConfig.h"
#include "server/http/uHttpService.h"
#include "server/http/uStorageRoots.h"
#include "server/media/uFrameliftHelpers.h"
#include "server/media/uMediaTransCoder.h"
#include "server/packaging/uFrameliftLoader.h"
#include "server/publish/uPublisher.h"
#include "server/status/uStatusBoard.h"
#include "server/status/uStatusReport.h"
#include "server/transcode/uTransCodeJobs.h"
#include "server/transcode/uTransCodeLibrary.h"
#include "transfer/recv/uFolderOwners.h"
#include "transfer/recv/uRecvEngine.h"

namespace kastrel::server {

// Where a message box would appear: the GUI shows it, headless logs and prints it.
using TUserNotice = std::function<void(const std::string& text)>;

class TReceptraController {
public:
    // programFolder: where Receptra.ini, Log/ and the default storage root live.
    // bindAddress: the local address both ports bind to ("0.0.0.0": all of them).
    TReceptraController(std::string programFolder, TUserNotice notice, std::string bindAddress = "0.0.0.0",
                        TRecvTiming timing = {});
    ~TReceptraController(); // runs FormDestroy if FormCreate ran
    TReceptraController(const TReceptraController&) = delete;
    TReceptraController& operator=(const TReceptraController&) = delete;

    // Reads the configuration, makes the storage root, the engine with its workers, starts
    // listening and then the HTTP service. A refused listen is reported and leaves the
    // HTTP service off, as a refused HTTP port leaves transfers on.
    void FormCreate();
    // Engine first, then the HTTP service, then the configuration is written.
    void FormDestroy();

    // tmrTransCode's handler: the front end calls it every TTransCodeJobs::TIMER_MS on the
    // main thread from start-up on.
    void tmrTransCodeTimer();

    // Stops listening, takes the new port if one is given, listens again (the port dialog).
    void RestartEngine(int newPort = 0);

    const TServerConfig& Config() const { return FConfig; }
    std::string IniPath() const;
    TRecvEngine* Engine() { return FEngine.get(); }
    THttpCommandService* Http() { return FHttp.get(); }
    TPublisher* Publisher() { return FPublisher.get(); }
    const TStorageRoots* Storage() const { return FStorage.get(); }
    TTransCodeJobs* TransCode() { return FTransCode.get(); }
    bool Listening() const { return FEngine && FEngine->SocketMgr().Listening(); }
    std::string Hint() const { return FHint; } // the tray icon's hint
    TStatusBoard* Board() { return FBoard.get(); }
    // What /status.json and /metrics read, as of now.
    TStatusSources StatusSources() const;

private:
    bool StartEngine();
    void StartPublisher(const TAllowList& allow);
    // Every command of the HTTP service; names are unique, so the order does not matter.
    void AddCommands(THttpCommandService& http);
    media::TMediaTransCodeSettings MediaTransCodeSettings() const;
    static TAllowList ReadAllowList(const char* key, const std::string& text, const char* def);
    // The limits of both HTTP servers from [Security], over a server's own tuning.
    THttpServerOptions HttpTuning(THttpServerOptions tuning) const;

    std::string FFolder;
    TUserNotice FNotice;
    std::string FBind;
    TRecvTiming FTiming;
    TServerConfig FConfig;
    std::string FHint = "Kastrel Receptra";
    std::unique_ptr<TTransCodeLibrary> FTransCoder;       // found and checked; its helpers load it
    std::string FMediaHelper;                             // kastrel-media, "" when missing
    std::unique_ptr<media::TMediaTransCoder> FMediaCoder; // outlives the jobs that use it
    std::unique_ptr<TTransCodeJobs> FTransCode;
    std::unique_ptr<TStorageRoots> FStorage;
    std::shared_ptr<TFolderOwners> FOwners; // who made which course folder; shared with the engine
    // The board outlives the engine and the HTTP services that report to it.
    std::unique_ptr<TStatusBoard> FBoard;
    THttpRequestCounts FHttpCounts, FPublisherCounts;
    // Held shared while a status request reads the engine, and alone while the engine goes.
    mutable std::shared_mutex FStatusLock;
    std::int64_t FStartedAt = 0;
    std::unique_ptr<TRecvEngine> FEngine;
    std::unique_ptr<media::TFrameliftHelpers> FFramelift; // outlives the HTTP service that calls it
    std::unique_ptr<THttpCommandService> FHttp;
    std::unique_ptr<TPublisher> FPublisher;
    bool FCreated = false;
};

} // namespace kastrel::server
