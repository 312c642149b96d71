#pragma once
// Runs build/bin/cms-sim for a test on a free loopback port and reads back what it was asked.
#include <string>
#include <vector>

namespace kastrel::testing {

struct TRecordedRequest {
    std::string method;
    std::string path;
    std::string query; // raw, still percent-encoded
};

class TCmsSimProcess {
public:
    // extraArgs: "--name", "value" pairs. Starts cms-sim with --port 0 and a record file in
    // folder, and waits (bounded) for the port line. Throws std::runtime_error on failure.
    TCmsSimProcess(const std::string& folder, const std::vector<std::string>& extraArgs = {});
    ~TCmsSimProcess(); // SIGTERM and wait
    TCmsSimProcess(const TCmsSimProcess&) = delete;
    TCmsSimProcess& operator=(const TCmsSimProcess&) = delete;

    int Port() const { return FPort; }
    const std::string& Address() const { return FHost; }
    // Changes settings while it runs (its control page); throws when refused.
    void Set(const std::string& name, const std::string& value) const;
    std::vector<TRecordedRequest> Requests() const;
    // Requests whose path ends with the page name (ignoring case).
    std::vector<TRecordedRequest> RequestsFor(const std::string& page) const;
    const std::string& RecordFile() const { return FRecordFile; }

private:
    int FPid = -1;
    int FPort = 0;
    std::string FHost = "127.0.0.1";
    std::string FRecordFile;
};

// The path of the cms-sim binary the tests run.
std::string CmsSimPath();

} // namespace kastrel::testing
