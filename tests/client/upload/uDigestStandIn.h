#pragma once
// A stand-in for the storage server's "/FileDigest" command on 127.0.0.1 and a free port:
// answers from a table of server paths ("-1" for any other), with a status that can be set
// to 404 or 403 as a server without the command gives.
#include <atomic>
#include <httplib.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kastrel::testing {

class TDigestStandIn {
public:
    TDigestStandIn() {
        FServer.Get("/FileDigest", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lk(FLock);
            ++FRequests;
            res.status = FStatus;
            auto it = FAnswers.find(req.get_param_value("FilePath"));
            res.set_content(it == FAnswers.end() ? "-1" : it->second, "text/plain");
        });
        FPort = FServer.bind_to_any_port("127.0.0.1");
        FThread = std::thread([this] { FServer.listen_after_bind(); });
    }
    ~TDigestStandIn() {
        FServer.stop();
        FThread.join();
    }
    TDigestStandIn(const TDigestStandIn&) = delete;
    TDigestStandIn& operator=(const TDigestStandIn&) = delete;

    // The answer for one server path, and the status of every answer.
    void Set(const std::string& serverPath, const std::string& answer, int status = 200) {
        std::lock_guard<std::mutex> lk(FLock);
        FAnswers[serverPath] = answer;
        FStatus = status;
    }
    int Port() const { return FPort; }
    int Requests() const { return FRequests; }

private:
    std::mutex FLock;
    std::map<std::string, std::string> FAnswers;
    int FStatus = 200;
    std::atomic<int> FRequests{0};
    httplib::Server FServer;
    int FPort = 0;
    std::thread FThread;
};

} // namespace kastrel::testing
