#pragma once
// Runs a bound cpp-httplib server on a thread of its own and stops it reliably. Only the
// CMS stand-in keeps that library as a server; the programs serve HTTP with common/uHttpServer.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace httplib {
class Server;
}

namespace kastrel {

class THttpServerThread {
public:
    THttpServerThread() = default;
    ~THttpServerThread() { Stop(); }
    THttpServerThread(const THttpServerThread&) = delete;
    THttpServerThread& operator=(const THttpServerThread&) = delete;

    // The server must already be bound; its listen loop runs until Stop.
    void Start(std::shared_ptr<httplib::Server> server);
    // Ends the listen loop and joins its thread; safe to call more than once.
    void Stop();
    bool Running() const { return FThread.joinable(); }

private:
    std::shared_ptr<httplib::Server> FServer;
    std::thread FThread;
    std::mutex FMutex;
    std::condition_variable FEnded;
    bool FDone = false;
};

} // namespace kastrel
