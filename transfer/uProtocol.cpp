/*
 * Turns packet fields into bytes and back, and moves whole buffers over a socket. Encoders start
 * from Head, which writes the command and the total length, then append fields in wire order, so
 * each total must be computed before its body exists. On the receiving side a header is decoded
 * and its total checked before the body is read and handed to a parser. Path encoders enforce no
 * length limit; the parsers do.
 */
#include "transfer/uProtocol.h"

#include <cerrno>
#include <cstring>

#include "common/platform/uNet.h"

namespace kastrel::wire {

void PutInt32(std::string& out, std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    // Shifting an unsigned copy fixes the byte order whatever the host's: 23552 (0x5C00) goes out
    // as 00 5C 00 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
}

void PutInt64(std::string& out, std::int64_t v) {
    auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
}

std::int32_t GetInt32(const unsigned char* p) {
    std::uint32_t u = 0;
    // Starts at the highest byte, so each shift makes room for the next lower one.
    for (int i = 3; i >= 0; --i) u = (u << 8) | p[i];
    return static_cast<std::int32_t>(u);
}

std::int64_t GetInt64(const unsigned char* p) {
    std::uint64_t u = 0;
    for (int i = 7; i >= 0; --i) u = (u << 8) | p[i];
    return static_cast<std::int64_t>(u);
}

THeader DecodeHeader(const unsigned char* five) {
    return THeader{five[0], GetInt32(five + 1)};
}

bool ValidTotal(std::int32_t total) {
    // The lower bound comes first: a negative total would turn into a huge value in the size_t
    // cast.
    return total >= static_cast<std::int32_t>(HEADER_SIZE) && static_cast<std::size_t>(total) <= MAX_PACKET;
}

namespace {

std::string Head(std::uint8_t cmd, std::size_t total) {
    std::string out;
    out.reserve(total);
    out += static_cast<char>(cmd);
    PutInt32(out, static_cast<std::int32_t>(total));
    return out;
}

void PutPath(std::string& out, std::string_view path) {
    PutInt32(out, static_cast<std::int32_t>(path.size()));
    out.append(path.data(), path.size());
}

// Reads the path-length field and the path; advances pos.
bool TakePath(const unsigned char* body, std::size_t size, std::size_t& pos, std::string& path) {
    // Keeps size - 4 below from wrapping around.
    if (size < 4) return false;
    std::int32_t len = GetInt32(body);
    // A zero length passes and yields an empty path.
    if (len < 0 || static_cast<std::size_t>(len) > MAX_PATH_BYTES || static_cast<std::size_t>(len) > size - 4)
        return false;
    path.assign(reinterpret_cast<const char*>(body) + 4, static_cast<std::size_t>(len));
    pos = 4 + static_cast<std::size_t>(len);
    return true;
}

} // namespace

std::string EncodeCompare(std::string_view path) {
    std::string out = Head(CMD_COMPARE, path.size() + 9);
    PutPath(out, path);
    return out;
}

std::string EncodeStartWrite(std::string_view path, std::int64_t offset, bool singleFile) {
    // 21 = header 5 + path length 4 + offset 8 + flag 4.
    std::string out = Head(CMD_START_WRITE, path.size() + 21);
    PutPath(out, path);
    PutInt64(out, offset);
    PutInt32(out, singleFile ? 1 : 0);
    return out;
}

std::string EncodeDataHead(std::string_view path, std::size_t n) {
    // The total counts n data bytes that are not in the returned string: a 10-byte path with n =
    // 100 declares 127 but returns 27 bytes.
    std::string out = Head(CMD_DATA, path.size() + n + 17);
    PutPath(out, path);
    PutInt64(out, static_cast<std::int64_t>(n));
    return out;
}

std::string EncodeEndWrite() {
    return Head(CMD_END_WRITE, HEADER_SIZE);
}

std::string EncodeCompareReply(std::int64_t size) {
    std::string out = Head(CMD_COMPARE, COMPARE_REPLY_SIZE);
    PutInt64(out, size);
    return out;
}

std::string EncodeEndWriteReply() {
    return Head(CMD_END_WRITE, HEADER_SIZE);
}
std::string EncodeKeepAlive() {
    return Head(CMD_KEEPALIVE, HEADER_SIZE);
}
std::string EncodeRefusal(std::string_view reason) {
    const std::string_view text = reason.substr(0, 1024);
    return Head(CMD_REFUSED, HEADER_SIZE + text.size()) + std::string(text);
}

bool ParseCompare(const unsigned char* body, std::size_t size, std::string& path) {
    std::size_t pos = 0;
    return TakePath(body, size, pos, path);
}

bool ParseStartWrite(const unsigned char* body, std::size_t size, std::string& path, std::int64_t& offset,
                     std::int32_t& singleFile) {
    std::size_t pos = 0;
    // TakePath leaves pos at most size, so the subtraction cannot wrap. On failure here path has
    // already been overwritten.
    if (!TakePath(body, size, pos, path) || size - pos < 12) return false;
    offset = GetInt64(body + pos);
    singleFile = GetInt32(body + pos + 8);
    return true;
}

bool ParseData(const unsigned char* body, std::size_t size, std::string& path, const unsigned char*& data,
               std::size_t& n) {
    std::size_t pos = 0;
    if (!TakePath(body, size, pos, path) || size - pos < 8) return false;
    std::int64_t len = GetInt64(body + pos);
    pos += 8;
    if (len < 0 || static_cast<std::uint64_t>(len) > SERVER_MAX_DATA ||
        static_cast<std::uint64_t>(len) > size - pos)
        return false;
    // Points into the caller's body without copying, so it is valid only as long as that buffer is
    // unchanged.
    data = body + pos;
    n = static_cast<std::size_t>(len);
    return true;
}

long SendAll(TSocket fd, const void* buf, std::size_t len) {
    const char* p = static_cast<const char*>(buf);
    long last = 0;
    while (len > 0) {
        const long long n = SocketSend(fd, p, len);
        // Holds the latest count, not the sum: 1000 bytes sent as 600 and 400 return 400.
        last = static_cast<long>(n);
        if (n <= 0) return last;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return last;
}

bool RecvExact(TSocket fd, void* buf, std::size_t len) {
    char* p = static_cast<char*>(buf);
    while (len > 0) {
        const long long n = SocketRecv(fd, p, len);
        // Bytes received before the failure are already consumed from the stream.
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace kastrel::wire
