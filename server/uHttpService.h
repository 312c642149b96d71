#pragma once
// Receptra's HTTP command service: the front end every command goes through (no-cache
// headers, the sender allow-list, the dispatcher and the 404 reply). Each command is a unit
// of its own that registers itself with AddCommand; the service knows none of them.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/uAllowFrom.h"
#include "common/uHttpServer.h"

namespace kastrel::server {

struct THttpRequestInfo {
    std::string document;                                    // URL path, such as "/CheckFile"
    std::vector<std::pair<std::string, std::string>> params; // decoded query parameters
    std::string remoteIP;
    // A parameter by name, letter case ignored; "" when missing.
    std::string Param(const std::string& name) const;
};

// Sets the reply text; an exception it throws becomes the logged error reply.
using THttpCommand = std::function<void(const THttpRequestInfo& request, std::string& reply)>;

class THttpCommandService {
public:
    // tuning: the server's limits and times (address and port come with Start).
    explicit THttpCommandService(TAllowList allowFrom, THttpServerOptions tuning = DefaultTuning());
    static THttpServerOptions DefaultTuning();
    ~THttpCommandService(); // stops the server
    THttpCommandService(const THttpCommandService&) = delete;
    THttpCommandService& operator=(const THttpCommandService&) = delete;

    // document is matched without regard to letter case. Add commands before Start.
    void AddCommand(std::string document, THttpCommand command);

    // The dispatcher: true when a command ran and set reply. A request without any query
    // parameter is never handled.
    bool Dispatch(const THttpRequestInfo& request, std::string& reply) const;

    // false when the port cannot be opened. port 0 takes a free one (see Port()).
    bool Start(const std::string& host, int port);
    void Stop(); // no command runs once it returns
    bool Active() const { return FServer && FServer->Running(); }
    int Port() const { return FPort; }

    static std::string NotFoundBody(const std::string& document);

private:
    void Serve(const THttpRequest& request, THttpResponse& response) const;

    TAllowList FAllow;
    THttpServerOptions FTuning;
    std::vector<std::pair<std::string, THttpCommand>> FCommands;
    std::unique_ptr<THttpServer> FServer;
    int FPort = 0;
};

} // namespace kastrel::server
