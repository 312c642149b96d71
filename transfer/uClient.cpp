/*
 * Sets up an accepted connection and closes its target file; FFile is -1 while none is open, so
 * closing twice does nothing.
 */
#include "transfer/uClient.h"

#include "common/uLog.h"
#include "transfer/uRecvTexts.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kastrel::server {

TClient::TClient(int socket, std::string peer, std::uint64_t nowMs)
    : FSocket(socket), FLastKeepAlive(nowMs), FPeer(std::move(peer)) {
    int one = 1;
    ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    DebugTrace(texts::CLIENT_CREATED);
}

TClient::~TClient() {
    CloseFile();
    FSocket = -1;
    DebugTrace(texts::CLIENT_DELETED);
}

void TClient::CloseFile() {
    if (FFile >= 0) ::close(FFile);
    FFile = -1;
}

bool TClient::CloseFileChecked() {
    if (FFile < 0) return true;
    // FFile is cleared whatever the result: Linux frees the descriptor even when close reports an
    // error.
    int r = ::close(FFile);
    FFile = -1;
    return r == 0;
}

} // namespace kastrel::server
