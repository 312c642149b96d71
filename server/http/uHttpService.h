#pragma once
// Receptra's HTTP command service: the front end every request goes through (the per-document
// allow-lists, the file branch, the dispatcher and the 404 reply). Each command is a unit of
// its own that registers itself with AddCommand; the service knows none of them. The rules
// live in Answer(), apart from the HTTP transport, so they are the same whatever serves them.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/uAllowFrom.h"
#include "common/uHttpServer.h"

namespace kastrel {
class TLogSummary;
}

namespace kastrel::server {

class TStorageRoots;

struct THttpRequestInfo {
    std::string document;                                    // URL path, such as "/CheckFile"
    std::vector<std::pair<std::string, std::string>> params; // decoded query parameters
    std::string remoteIP;
    // True once the caller no longer waits (the worker deadline passed or the server stops).
    std::function<bool()> cancelled;
    // A parameter by name, letter case ignored; "" when missing.
    std::string Param(const std::string& name) const;
    bool Cancelled() const { return cancelled && cancelled(); }
};

// Sets the reply text; an exception it throws becomes the logged error reply.
using THttpCommand = std::function<void(const THttpRequestInfo& request, std::string& reply)>;

// Who may call a command. The CMS manages courses (HttpAllowFrom); a command that belongs to
// the upload itself may also be called by the recording PCs (AllowFrom).
enum class ECommandCaller { Cms, Upload };

struct TCommandTraits {
    ECommandCaller caller = ECommandCaller::Cms;
};

// What the front end decided for one request.
struct THttpAnswer {
    int status = 404;
    std::string body;
    std::string filePath;    // when set: the file branch, this native file is the body
    std::string contentType; // of filePath, or of body ("" : text/html)
    // The document as the request counts name it: a command's or page's own name, "file"
    // for the file branch, "other" for anything else.
    std::string label = "other";
    std::vector<std::pair<std::string, std::string>> headers; // more headers of a page
};

// A document that is not a command: it answers with or without parameters and sets status,
// body and content type (status comes in as 200).
using THttpPage = std::function<void(const THttpRequestInfo& request, THttpAnswer& answer)>;
// Sees every request once it is answered, with the time the answer took; on HTTP threads.
using THttpAnswerObserver = std::function<void(const THttpRequestInfo& request, const THttpAnswer& answer,
                                               std::chrono::milliseconds took)>;

class THttpCommandService {
public:
    // uploadAllowFrom: who may call the upload's own commands besides httpAllowFrom (nobody
    // by default). storage: where every path parameter must lie; null refuses every file.
    // tuning: the server's limits and times (address and port come with Start).
    explicit THttpCommandService(TAllowList httpAllowFrom, TAllowList uploadAllowFrom = TAllowList(""),
                                 const TStorageRoots* storage = nullptr,
                                 THttpServerOptions tuning = DefaultTuning());
    static THttpServerOptions DefaultTuning();
    ~THttpCommandService(); // stops the server
    THttpCommandService(const THttpCommandService&) = delete;
    THttpCommandService& operator=(const THttpCommandService&) = delete;

    // document is matched without regard to letter case. Add commands before Start.
    void AddCommand(std::string document, THttpCommand command, TCommandTraits traits = {});
    // A page for HttpAllowFrom and for the callers of extraAllow. Add pages before Start.
    void AddPage(std::string document, THttpPage page, TAllowList extraAllow = TAllowList(""));
    // Set before Start.
    void SetAnswerObserver(THttpAnswerObserver observer) { FObserver = std::move(observer); }
    // The traits of the command named by document, or null.
    const TCommandTraits* Traits(const std::string& document) const;

    // The dispatcher: true when a command ran and set reply. A request without any query
    // parameter is never handled.
    bool Dispatch(const THttpRequestInfo& request, std::string& reply) const;

    // A connection is accepted from either list; what it may ask is decided per document.
    bool AcceptsPeer(const std::string& address) const;
    // The whole front end for one request: 403 for a caller the document's list refuses,
    // the file branch, then the dispatcher with its 200 or 404.
    THttpAnswer Answer(const THttpRequestInfo& request) const;

    // false when the port cannot be opened. port 0 takes a free one (see Port()).
    bool Start(const std::string& host, int port);
    void Stop(); // no command runs once it returns
    bool Active() const;
    int Port() const { return FPort.load(); }

    static std::string NotFoundBody(const std::string& document);
    // The three headers every answer carries, so that no proxy or browser keeps one.
    static std::vector<std::pair<std::string, std::string>> NoCacheHeaders();

private:
    struct TEntry {
        std::string document;
        THttpCommand command;
        TCommandTraits traits;
    };
    const TEntry* Find(const std::string& document) const;
    struct TPageEntry {
        std::string document;
        THttpPage page;
        TAllowList allow;
    };
    const TPageEntry* FindPage(const std::string& document) const;
    // The native file the request's "Path" names, or "" when it names no file in the roots.
    std::string FileOf(const THttpRequestInfo& request) const;

    TAllowList FHttpAllow;
    TAllowList FUploadAllow;
    const TStorageRoots* FStorage;
    THttpServerOptions FTuning;
    std::vector<TEntry> FCommands;
    std::vector<TPageEntry> FPages;
    THttpAnswerObserver FObserver;
    std::unique_ptr<TLogSummary> FRefusals; // refused callers and paths, summarised
    std::unique_ptr<THttpServer> FServer;
    std::atomic<int> FPort{0}; // read by the status pages while the server starts
};

} // namespace kastrel::server
