#pragma once
// The sending side's end of one connection: packets gathered for one send call, and what the
// server sends read through a buffer by its framing (header, then total - 5 bytes), so that a
// 13-byte compare reply never misaligns the stream and keep-alives are never taken for
// anything else. Every complete packet from the server goes to the packet handler.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/platform/uSocketIo.h"

namespace kastrel::client {

class TSendWire {
public:
    using TPacketFn = std::function<void(std::uint8_t command, const std::string& body)>;
    using TTraceFn = std::function<void(std::string)>;
    // flush: called before anything that may block, so trace lines gathered until then are
    // written first.
    // sentBytes, when given, counts every byte handed to the socket.
    TSendWire(TSocket socket, TPacketFn onPacket, TTraceFn trace, std::function<void()> flush,
              std::atomic<std::int64_t>* sentBytes = nullptr);

    // Packets gathered here go out with the next send call.
    std::string& Out() { return FOut; }
    std::size_t Pending() const { return FOut.size(); }
    // What was gathered, then `blocks` full data blocks each behind `head`, in one call.
    bool SendBlocks(const std::string& head, const char* data, std::size_t blocks, std::size_t blockSize);
    bool Flush();

    enum class TWait { Packets, Timeout, Failed };
    // Waits up to timeoutMs for server bytes and hands every complete packet over. Packets:
    // at least one packet was handled.
    TWait Wait(int timeoutMs);
    // Hands over the packets that are already there, without waiting. False when the
    // connection has failed.
    bool Drain();
    bool Failed() const { return FFailed; }
    // Whether any byte has come from the server on this connection.
    bool Heard() const { return FHeard; }
    // The connection failed because the server closed or reset it (not a time-out).
    bool PeerEnded() const { return FPeerEnded; }
    // Bytes handed to this connection's socket.
    std::int64_t Handed() const { return FHanded; }

private:
    bool SendSlices(TSendSlice* slices, std::size_t count);
    // Reads what the socket has (waiting up to timeoutMs when nothing is buffered); -1 on
    // failure, else the number of packets handled.
    int ReadAvailable(int timeoutMs);
    int Dispatch();

    TSocket FSocket;
    TPacketFn FOnPacket;
    TTraceFn FTrace;
    std::function<void()> FFlushTrace;
    std::string FOut;
    std::vector<TSendSlice> FSlices;
    std::vector<unsigned char> FIn;
    std::size_t FInUsed = 0;
    std::string FBody;
    bool FFailed = false;
    bool FHeard = false;
    bool FPeerEnded = false;
    std::int64_t FHanded = 0;
    std::atomic<std::int64_t>* FSentBytes;
};

} // namespace kastrel::client
