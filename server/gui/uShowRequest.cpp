/*
 * Carries a one-word request from a second start to the running tray program over a local socket.
 * RequestShow connects and writes it; the server reads once per connection, emits ShowRequested on
 * a match and hangs up.
 */
#include "server/gui/uShowRequest.h"

#include <QLocalSocket>

#include "common/uLog.h"
#include "common/uPlatform.h"

namespace kastrel::server {

namespace {
constexpr char REQUEST[] = "show\n";
} // namespace

std::string ReceptraShowSocketPath() {
    return MachineDir() + "/Kastrel Receptra.sock";
}

TShowRequestServer::TShowRequestServer(QObject* parent) : QObject(parent) {
    // Has to be set before Listen, because the access rights are applied when the socket is
    // created.
    FServer.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&FServer, &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (QLocalSocket* s = FServer.nextPendingConnection()) {
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            connect(s, &QLocalSocket::readyRead, this, [this, s] {
                // Only the one request is understood; anything else is dropped unread.
                if (s->readAll().startsWith("show")) emit ShowRequested();
                s->disconnectFromServer();
            });
        }
    });
}

bool TShowRequestServer::Listen(const std::string& path) {
    const QString name = QString::fromStdString(path);
    QLocalServer::removeServer(name);
    if (FServer.listen(name)) return true;
    WriteLog("Second start channel not open: " + path + ": " + FServer.errorString().toStdString());
    return false;
}

// Blocks for up to timeoutMs in each of two waits, so about 4 seconds at the default 2000. True
// means the bytes were written, not that a window appeared.
bool RequestShow(const std::string& path, int timeoutMs) {
    QLocalSocket s;
    s.connectToServer(QString::fromStdString(path));
    if (!s.waitForConnected(timeoutMs)) return false;
    s.write(REQUEST, sizeof REQUEST - 1);
    const bool sent = s.waitForBytesWritten(timeoutMs);
    s.disconnectFromServer();
    return sent;
}

} // namespace kastrel::server
