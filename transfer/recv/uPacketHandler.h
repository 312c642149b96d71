#pragma once
// The server side of one packet on one connection: the receive procedure with its
// keep-alives and stall limit, the length checks, and the four commands.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/uLogSummary.h"
#include "transfer/recv/uBusyFiles.h"
#include "transfer/recv/uClient.h"
#include "transfer/recv/uRecvOptions.h"
#include "transfer/recv/uStopSignal.h"
#include "transfer/recv/uThrottle.h"

namespace kastrel::server {

class TPacketHandler {
public:
    // refusals: where refused paths are logged, one line per peer address and interval (the
    // engine shares its own with the accept thread, which writes the due summaries); null: one
    // of its own.
    TPacketHandler(const TRecvOptions& options, TThrottle& throttle, const TStopSignal& stop,
                   TLogSummary* refusals = nullptr);

    enum class TStep {
        Done,   // one packet handled
        Later,  // the packet is not all there: give the connection back until DueAt or input
        Failed, // the connection must be closed (the failure is logged)
        Ready,  // (inside: the bytes awaited are buffered)
    };
    // Receives what is there without waiting and carries out one packet if it is complete.
    // File data may wait in the client's buffer: FlushWrites writes it.
    TStep HandleOne(TClient& client);
    // True when bytes are buffered or could be read without waiting; a receive that failed
    // counts too, so that the next HandleOne reports it.
    bool HasInput(TClient& client);
    // When a free connection next needs a worker without input: its idle keep-alive, or
    // inside a packet the next keep-alive or the end of its stall limit.
    std::uint64_t DueAt(const TClient& client) const;
    // True (after its log line) when the connection has completed no packet header within
    // the idle bound of connecting or of its last packet.
    bool IdleTooLong(const TClient& client);
    // Lets a quiet connection's buffer go (all of it when nothing is buffered).
    void Quiet(TClient& client);
    // Writes the file data that waits; false (after the failure line) when a write fails.
    bool FlushWrites(TClient& client);
    // SendAll with the engine's failure trace; the result of the last send call.
    long Send(TClient& client, const std::string& bytes);
    // Sends the confirmations that wait; false (after the failure line) when the send fails.
    bool FlushReplies(TClient& client);

private:
    // Ready once need bytes are buffered; Later while they are not (after the keep-alive
    // that is due); Failed on a failed receive, a failed keep-alive or the stall limit.
    TStep Await(TClient& client, std::size_t need);
    // One receive without waiting into the buffer's free space; its count, 0 when nothing
    // waits, -1 when the receive failed (client.FRecvError says how).
    long TryRecv(TClient& client);
    // Room for the largest packet behind FHead: writes what waits and moves the unhandled
    // bytes to the front when needed.
    bool MakeRoom(TClient& client);
    bool StartFile(TClient& client, const unsigned char* body, std::size_t size);
    bool WriteData(TClient& client, std::size_t bodyAt, std::size_t size);
    bool EndFile(TClient& client);
    // Counts the confirmed file and tells the event sink.
    void Delivered(TClient& client);
    bool Compare(TClient& client, const unsigned char* body, std::size_t size);
    // Waits while another connection writes the file (hold: then this one writes it); false,
    // after the refusal line, when that lasts past the bound.
    bool ClaimFile(TClient& client, const std::string& native, const std::string& shown, bool hold);
    // What this connection may do in the course folder of native; creating: the folder may be
    // made (and so claimed) now. Looked up once per folder and connection.
    const TClient::TFolderVerdict* FolderRight(TClient& client, const std::string& native, bool creating);
    // Logs a write or compare refused in another sender's folder.
    void RefuseForeign(TClient& client, const std::string& shown, const TClient::TFolderVerdict& v);
    // Wire bytes to a native path; logs the refusal and returns false when refused.
    bool MapPath(const TClient& client, const std::string& wirePath, std::string& shown, std::string& native);

    const TRecvOptions& FOptions;
    TThrottle& FThrottle;
    const TStopSignal& FStop;
    std::unique_ptr<TLogSummary> FOwnRefusals;
    TLogSummary& FRefusals;
    // Shared with the clients that hold a file, which may outlive the handler at engine end.
    std::shared_ptr<TBusyFiles> FBusy = std::make_shared<TBusyFiles>();
};

} // namespace kastrel::server
