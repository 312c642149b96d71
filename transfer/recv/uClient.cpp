/*
 * Collects file data that still lies in the receive buffer and writes it to the target file in
 * gathered calls. QueueWrite stores pointers into FBuffer, so FlushWrites must run before those
 * bytes are moved or freed. Closing the file also lets its path go in the busy list, so another
 * connection can claim it.
 */
#include "transfer/recv/uClient.h"

#include "common/uLog.h"
#include "transfer/recv/uBusyFiles.h"
#include "transfer/recv/uRecvTexts.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kastrel::server {

TClient::TClient(int socket, std::string peer, std::uint64_t nowMs)
    : FSocket(socket), FLastKeepAlive(nowMs), FLastPacket(nowMs), FPeer(std::move(peer)),
      FBegan(static_cast<std::int64_t>(std::time(nullptr))) {
    int one = 1;
    ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    DebugTrace(texts::CLIENT_CREATED);
}

TClient::~TClient() {
    FlushTrace();
    CloseFile();
    FSocket = -1;
    DebugTrace(texts::CLIENT_DELETED);
}

void TClient::FlushTrace() {
    if (FTrace.empty()) return;
    DebugTraceLines(FTrace);
    FTrace.clear();
}

void TClient::QueueWrite(const unsigned char* data, std::size_t n, std::size_t pathAt, std::size_t pathLen) {
    FPendingIov.push_back({const_cast<unsigned char*>(data), n});
    FPendingInfo.push_back({pathAt, pathLen});
    FPendingBytes += n;
}

bool TClient::FlushWrites(long& result, std::string& failedPath) {
    result = 1;
    std::size_t i = 0;
    bool ok = true;
    while (i < FPendingIov.size() && FFile >= 0) {
        int count = static_cast<int>(std::min<std::size_t>(FPendingIov.size() - i, IOV_MAX));
        ssize_t w = ::writev(FFile, FPendingIov.data() + i, count);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            result = static_cast<long>(w);
            const TPendingWrite& p = FPendingInfo[i];
            failedPath.assign(reinterpret_cast<const char*>(FBuffer.data() + p.pathAt), p.pathLen);
            ok = false;
            break;
        }
        auto left = static_cast<std::size_t>(w);
        // A short write can end inside a block: with blocks of 100 and 50 bytes and 120 written,
        // the first is passed, the second moves on by 20 and keeps 30 for the next call.
        while (left > 0 && left >= FPendingIov[i].iov_len) {
            left -= FPendingIov[i].iov_len;
            ++i;
        }
        if (left > 0) {
            FPendingIov[i].iov_base = static_cast<unsigned char*>(FPendingIov[i].iov_base) + left;
            FPendingIov[i].iov_len -= left;
        }
    }
    // The queue is emptied after a failure or without an open file too, so blocks not written by
    // then are dropped.
    FPendingIov.clear();
    FPendingInfo.clear();
    FPendingBytes = 0;
    return ok;
}

void TClient::ShrinkBuffer(std::size_t smallSize) {
    if (WritesPending()) return; // the waiting blocks still point into the buffer
    if (Buffered() == 0) {
        std::vector<unsigned char>().swap(FBuffer);
        FHead = FTail = 0;
        return;
    }
    // The bytes from FHead to FTail move to the front of the small buffer, so they must fit: with
    // more than smallSize buffered, the buffer stays as it is.
    if (FBuffer.size() <= smallSize || Buffered() > smallSize) return;
    std::vector<unsigned char> small(smallSize);
    std::copy(FBuffer.begin() + static_cast<std::ptrdiff_t>(FHead),
              FBuffer.begin() + static_cast<std::ptrdiff_t>(FTail), small.begin());
    FTail -= FHead;
    FHead = 0;
    FBuffer.swap(small);
}

void TClient::CloseFile() {
    long r;
    std::string path;
    FlushWrites(r, path);
    if (FFile >= 0) ::close(FFile);
    FFile = -1;
    // Let go only after the close, so the next claimant finds the file at its final size.
    ReleaseFile();
}

void TClient::ReleaseFile() {
    if (FBusy && !FHeldPath.empty()) FBusy->Release(FHeldPath, FId);
    FHeldPath.clear();
}

bool TClient::CloseFileChecked() {
    if (FFile < 0) return true;
    int r = ::close(FFile);
    // Cleared even when close fails: Linux has freed the number by then, and closing it again
    // could hit another file.
    FFile = -1;
    ReleaseFile();
    return r == 0;
}

} // namespace kastrel::server
