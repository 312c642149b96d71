#pragma once
// The client's HTTP command port: "/AddCourse" and "/CheckProcessing". Requests are served
// on the server's own threads; each operation is handed to the main thread and waited for,
// so the task list is only ever touched there.
#include <memory>
#include <string>
#include <thread>

#include "client/intake/uCommandHost.h"
#include "client/intake/uMainThreadGate.h"
#include "common/uAllowFrom.h"
#include "common/uHttpServerThread.h"

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace kastrel::client {

class THttpIntake {
public:
    // Constructed and driven on the main thread; post queues a call there.
    THttpIntake(ICommandHost& host, TMainThreadGate::TPost post, const TAllowList& allow, int codePage);
    ~THttpIntake(); // stops

    // OpenHttpPort: stops the server and starts it on all IPv4 addresses of the port (0: a
    // free one). When it cannot listen, the log line and the balloon tell why and the server
    // stays stopped until the next call.
    bool OpenHttpPort(int port);
    // Releases requests waiting on the main thread, then stops. Safe to call twice.
    void Stop();
    int Port() const { return FPort; } // the bound port, 0 while stopped

private:
    void Serve(const httplib::Request& req, httplib::Response& res, TMainThreadGate& gate);
    std::string QueryValue(const httplib::Request& req, const std::string& key) const;
    std::string AddCourse(const httplib::Request& req, TMainThreadGate& gate);
    std::string CheckProcessing(const httplib::Request& req, TMainThreadGate& gate);

    ICommandHost& FHost;
    TMainThreadGate::TPost FPost;
    TAllowList FAllow;
    int FCodePage;
    std::shared_ptr<httplib::Server> FServer;
    std::shared_ptr<TMainThreadGate> FGate;
    THttpServerThread FThread;
    int FPort = 0;
};

// "Expires" of every reply: two days before now, in the HTTP date form.
std::string HttpDateTwoDaysAgo();
// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(const std::string& s);

} // namespace kastrel::client
