#pragma once
// An HTTP/1.1 server on its own event loop, for handlers that answer at once (files from
// disk): a few event threads share one listening socket, each with its own connections; a
// request head is parsed from the bytes read, the answer built and sent in one write with a
// small body, a larger one sent from the file. Keep-alive and pipelined requests are taken in
// order. It keeps THttpServer's guard against hostile peers: the accept policy, the limits per
// address and in all (TConnLimits), request heads whole within their bound, a time-out without
// progress, 431 for a head larger than the connection memory, and the same log lines. No worker
// pool: a handler runs on the event thread. Linux only.
#include <cstddef>
#include <memory>
#include <string>

#include "common/uHttpServer.h"

namespace kastrel {

class TEventHttpServer {
public:
    using THandler = THttpServer::THandler;
    using TAcceptPolicy = THttpServer::TAcceptPolicy;
    using TLogSink = THttpServer::TLogSink;

    // options as THttpServer takes them (its worker settings are not used); log: default WriteLog.
    TEventHttpServer(THttpServerOptions options, THandler handler, TAcceptPolicy accept = {},
                     TLogSink log = {});
    ~TEventHttpServer(); // stops
    TEventHttpServer(const TEventHttpServer&) = delete;
    TEventHttpServer& operator=(const TEventHttpServer&) = delete;

    bool Start(std::string* error = nullptr);
    // Closes every connection; no handler runs once it returns. Safe to call twice.
    void Stop();
    bool Running() const;
    int Port() const;
    std::size_t Connections() const;
    std::size_t RefusalAnswers() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

} // namespace kastrel
