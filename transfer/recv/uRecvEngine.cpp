#include "transfer/recv/uRecvEngine.h"

namespace kastrel::server {

TRecvEngine::TRecvEngine(TRecvOptions options)
    : FOptions(std::move(options)), FClients(FThrottle, FOptions.timing.idleKeepAliveMs,
                                             FOptions.maxConnectionsPerPeer, FOptions.maxConnections),
      FHandler(FOptions, FThrottle, FStop), FWorkers(FClients, FHandler, FOptions),
      FSocketMgr(FClients, FOptions) {}

TRecvEngine::~TRecvEngine() {
    FSocketMgr.Stop();
    // Workers waiting inside a packet see the stop signal; idle ones see the list shut down.
    FStop.Stop();
    FWorkers.FreeAll();
}

} // namespace kastrel::server
