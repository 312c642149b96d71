#pragma once
// SIGTERM and SIGINT end the program the orderly way, as the tray menu's exit does: the
// event loop quits and the caller runs FormDestroy.
class QCoreApplication;

namespace kastrel::client {

// Installs the handlers; the signal only writes a byte to a pipe that the event loop reads.
void QuitOnTerminationSignals(QCoreApplication& app);

} // namespace kastrel::client
