#pragma once
// A second start of Receptra's tray program brings the running one's window forward: the
// running tray program listens on "<machine dir>/Kastrel Receptra.sock" (only this account may
// connect), and a later start sends one request there. receptrad has no window and no socket.
#include <QLocalServer>
#include <QObject>
#include <string>

namespace kastrel::server {

// "<machine dir>/Kastrel Receptra.sock".
std::string ReceptraShowSocketPath();

class TShowRequestServer : public QObject {
    Q_OBJECT
public:
    explicit TShowRequestServer(QObject* parent = nullptr);
    // Only while holding the instance lock: a socket a crashed instance left is replaced.
    // False (and logged) when it cannot listen; the program runs on without it.
    bool Listen(const std::string& path = ReceptraShowSocketPath());

signals:
    void ShowRequested();

private:
    QLocalServer FServer;
};

// A later start's request; false when no tray program answered within timeoutMs.
bool RequestShow(const std::string& path = ReceptraShowSocketPath(), int timeoutMs = 2000);

} // namespace kastrel::server
