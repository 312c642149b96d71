#pragma once
// The transfer wire protocol: every packet is a 5-byte header (command byte, little-endian
// signed 32-bit total length including the header) and a body of total - 5 bytes.
// This is the one place that lays out and checks packet bytes; both engines use it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform/uSocketType.h"

namespace kastrel::wire {

enum TCommand : std::uint8_t {
    CMD_DATA = 0,
    CMD_START_WRITE = 1,
    CMD_END_WRITE = 2,
    CMD_COMPARE = 3,
    CMD_KEEPALIVE = 10,
    // Server to client, just before it closes the connection: why the write was refused, as
    // text (a course folder of another sender). Earlier clients skip it like any packet they
    // do not know.
    CMD_REFUSED = 11,
};

constexpr std::size_t HEADER_SIZE = 5;
constexpr std::size_t CLIENT_BLOCK = 23552;    // data bytes the client puts in one CMD_DATA
constexpr std::size_t SERVER_MAX_DATA = 32768; // data bytes the server accepts in one CMD_DATA
constexpr std::size_t MAX_PATH_BYTES = 1003;   // what fits the client's 1024-byte packet buffer
constexpr std::size_t COMPARE_REPLY_SIZE = 13;
// The largest packet a peer may declare: a CMD_DATA with the longest path and data.
constexpr std::size_t MAX_PACKET = 17 + MAX_PATH_BYTES + SERVER_MAX_DATA;

struct THeader {
    std::uint8_t command = 0;
    std::int32_t total = 0;
};

void PutInt32(std::string& out, std::int32_t v);
void PutInt64(std::string& out, std::int64_t v);
std::int32_t GetInt32(const unsigned char* p);
std::int64_t GetInt64(const unsigned char* p);

THeader DecodeHeader(const unsigned char* five);
// A declared total the receiver may accept: at least the header, at most MAX_PACKET.
bool ValidTotal(std::int32_t total);

// Client to server. The path is already in the wire's code page and Windows form.
std::string EncodeCompare(std::string_view path);
std::string EncodeStartWrite(std::string_view path, std::int64_t offset, bool singleFile);
// Header, path and data length of a CMD_DATA; the n data bytes follow it on the wire.
std::string EncodeDataHead(std::string_view path, std::size_t n);
std::string EncodeEndWrite();

// Server to client.
std::string EncodeCompareReply(std::int64_t size);
std::string EncodeEndWriteReply();
std::string EncodeKeepAlive();
// The text is cut to what one packet carries.
std::string EncodeRefusal(std::string_view reason);

// Body parsers (the body is the total - 5 bytes after the header). Each returns false when
// a declared length does not fit the body or exceeds the protocol's limits.
bool ParseCompare(const unsigned char* body, std::size_t size, std::string& path);
bool ParseStartWrite(const unsigned char* body, std::size_t size, std::string& path, std::int64_t& offset,
                     std::int32_t& singleFile);
bool ParseData(const unsigned char* body, std::size_t size, std::string& path, const unsigned char*& data,
               std::size_t& n);

// Sends the whole buffer; the result is the value of the last send call, so 0 or less means
// failure. Retries on EINTR; MSG_NOSIGNAL keeps a closed peer from killing the process.
long SendAll(TSocket fd, const void* buf, std::size_t len);
// Reads exactly len bytes; false when a receive returns 0 or less (or times out).
bool RecvExact(TSocket fd, void* buf, std::size_t len);

} // namespace kastrel::wire
