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
    // File data may wait in the client's buffer: FlushWrites writes it.
    bool HandleOne(TClient& client);
    // True when bytes are buffered or could be read without waiting; a receive that failed
    // counts too, so that the next HandleOne reports it.
    bool HasInput(TClient& client);
    // Writes the file data that waits; false (after the failure line) when a write fails.
    bool FlushWrites(TClient& client);
    // SendAll with the engine's failure trace; the result of the last send call.
    long Send(TClient& client, const std::string& bytes);

private:
    // Until at least need bytes are buffered: the receive procedure with its keep-alives.
    bool Fill(TClient& client, std::size_t need);
    // One receive without waiting into the buffer's free space; its count, 0 when nothing
    // waits, -1 when the receive failed (client.FRecvError says how).
    long TryRecv(TClient& client);
    // Room for the largest packet behind FHead: writes what waits and moves the unhandled
    // bytes to the front when needed.
    bool MakeRoom(TClient& client);
    bool StartFile(TClient& client, const unsigned char* body, std::size_t size);
    bool WriteData(TClient& client, std::size_t bodyAt, std::size_t size);
    bool EndFile(TClient& client);
    bool Compare(TClient& client, const unsigned char* body, std::size_t size);
    // Wire bytes to a native path; logs the refusal and returns false when refused.
    bool MapPath(const TClient& client, const std::string& wirePath, std::string& shown, std::string& native);

    const TRecvOptions& FOptions;
    TThrottle& FThrottle;
    const TStopSignal& FStop;
};

} // namespace kastrel::server
