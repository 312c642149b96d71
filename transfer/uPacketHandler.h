#pragma once
// The server side of one packet on one connection: the receive procedure with its
// keep-alives and stall limit, the length checks, and the four commands.
#include <cstddef>
#include <string>

#include "transfer/uClient.h"
#include "transfer/uRecvOptions.h"
#include "transfer/uStopSignal.h"
#include "transfer/uThrottle.h"

namespace kastrel::server {

class TPacketHandler {
public:
    TPacketHandler(const TRecvOptions& options, TThrottle& throttle, const TStopSignal& stop)
        : FOptions(options), FThrottle(throttle), FStop(stop) {}

    // Receives and carries out one packet; false when the connection must be closed.
    bool HandleOne(TClient& client);
    // SendAll with the engine's failure trace; the result of the last send call.
    long Send(TClient& client, const std::string& bytes);

private:
    bool Receive(TClient& client, unsigned char* buf, std::size_t len);
    bool StartFile(TClient& client, const unsigned char* body, std::size_t size);
    bool WriteData(TClient& client, const unsigned char* body, std::size_t size);
    bool EndFile(TClient& client);
    bool Compare(TClient& client, const unsigned char* body, std::size_t size);
    // Wire bytes to a native path; logs the refusal and returns false when refused.
    bool MapPath(const TClient& client, const std::string& wirePath, std::string& shown, std::string& native);

    const TRecvOptions& FOptions;
    TThrottle& FThrottle;
    const TStopSignal& FStop;
};

} // namespace kastrel::server
