#include "transfer/recv/uRecvEngine.h"

#include "common/uLog.h"

namespace kastrel::server {

TRecvEngine::TRecvEngine(TRecvOptions options)
    : FOptions(std::move(options)),
      FRefusals([](const std::string& line) { WriteLog(line); }, FOptions.timing.logSummaryMs),
      FClients(FThrottle, FOptions.timing.idleKeepAliveMs, FOptions.maxConnectionsPerPeer,
               FOptions.maxConnections),
      FHandler(FOptions, FThrottle, FStop, &FRefusals), FWorkers(FClients, FHandler, FOptions),
      FSocketMgr(FClients, FOptions, &FRefusals) {}

TRecvEngine::~TRecvEngine() {
    FSocketMgr.Stop();
    // Workers waiting inside a packet see the stop signal; idle ones see the list shut down.
    FStop.Stop();
    FWorkers.FreeAll();
}

} // namespace kastrel::server
