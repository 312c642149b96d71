#pragma once
// Receptra's receiving engine as one object: the client list, the worker pool, the listening
// manager and the shared throttle, built and torn down in the order they depend on.
#include "transfer/recv/uClientManager.h"
#include "transfer/recv/uPacketHandler.h"
#include "transfer/recv/uRecvOptions.h"
#include "transfer/recv/uSocketMgr.h"
#include "transfer/recv/uStopSignal.h"
#include "transfer/recv/uThrottle.h"
#include "transfer/recv/uWorker.h"

namespace kastrel::server {

class TRecvEngine {
public:
    explicit TRecvEngine(TRecvOptions options);
    // Stops listening, ends every worker, then frees every remaining connection.
    ~TRecvEngine();
    TRecvEngine(const TRecvEngine&) = delete;
    TRecvEngine& operator=(const TRecvEngine&) = delete;

    void CreateWorkers(int count) { FWorkers.Create(count); }
    int Start(int port) { return FSocketMgr.Start(port); } // throws std::runtime_error
    void Stop() { FSocketMgr.Stop(); }
    void SetKbps(int kbps) { FThrottle.SetKbps(kbps); }
    void SetLimitKbps(int limitKbps) { FThrottle.SetLimitKbps(limitKbps); }

    TSocketMgr& SocketMgr() { return FSocketMgr; }
    std::size_t ClientCount() const { return FClients.Count(); }
    std::size_t WorkerCount() const { return FWorkers.Count(); }
    const TRecvOptions& Options() const { return FOptions; }
    TRecvStats& Stats() const { return *FOptions.stats; }
    std::vector<TConnectionRow> Connections() const { return FClients.Rows(); }

private:
    // Declaration order is construction order; destruction runs the other way.
    const TRecvOptions FOptions;
    TThrottle FThrottle;
    TStopSignal FStop;
    TLogSummary FRefusals; // refused connections and paths; the accept thread writes the summaries
    TClientManager FClients;
    TPacketHandler FHandler;
    TWorkerManager FWorkers;
    TSocketMgr FSocketMgr;
};

} // namespace kastrel::server
