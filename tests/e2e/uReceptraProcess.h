#pragma once
// Runs build/bin/receptrad for an end-to-end test: its own program folder, free ports, a
// storage root in the test's folder; stopped with SIGTERM by the destructor.
#include <string>

namespace kastrel::testing {

// A port nobody listens on at the moment it is returned.
int FreePort();
// Tries to connect to host:port until it works or boundMs passes.
bool WaitForListener(const std::string& host, int port, int boundMs);

class TReceptraProcess {
public:
    // uploadPort 0: a free one. kbps: the receive-rate limit, 0 for none. extraIni: more
    // sections of Receptra.ini ("[Publish]\nPort=...\n").
    TReceptraProcess(const std::string& home, const std::string& storageRoot, int uploadPort = 0,
                     int kbps = 0, const std::string& extraIni = "");
    ~TReceptraProcess();
    TReceptraProcess(const TReceptraProcess&) = delete;
    TReceptraProcess& operator=(const TReceptraProcess&) = delete;
    int UploadPort() const { return FUploadPort; }
    int HttpPort() const { return FHttpPort; }

private:
    int FPid = -1;
    int FUploadPort = 0;
    int FHttpPort = 0;
};

} // namespace kastrel::testing
