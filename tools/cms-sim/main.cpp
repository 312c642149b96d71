// cms-sim: a stand-in for the course management platform, for tests, the demo and integrators.
#include <csignal>
#include <cstdio>
#include <httplib.h>
#include <iostream>
#include <memory>
#include <pthread.h>

#include "common/uConfig.h"
#include "tools/cms-sim/uCmsSimSettings.h"
#include "tools/cms-sim/uHttpServerThread.h"
#include "tools/cms-sim/uRequestLog.h"
#include "tools/cms-sim/uUploadPages.h"

using namespace kastrel::cmssim;

namespace {

// The text after the first '?', taken from the raw target because httplib's parsed params are
// already percent-decoded. "/a?x=%31" gives "x=%31"; a target with no '?' or with nothing after it
// gives an empty string.
std::string RawQuery(const httplib::Request& req) {
    size_t q = req.target.find('?');
    return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

// Applies each query parameter as one setting, under its own lock. The first refused one answers
// 400 with the reason and ends the loop; settings applied before it stay in force.
void ControlPage(TSharedSettings& settings, const httplib::Request& req, httplib::Response& res) {
    std::string error;
    for (const auto& [name, value] : req.params) {
        if (!settings.Apply(name, value, error)) {
            res.status = 400;
            res.set_content(error + "\n", "text/plain");
            return;
        }
    }
    res.set_content("ok\n", "text/plain");
}

} // namespace

int main(int argc, char** argv) {
    TCmsSimSettings initial;
    std::string error;
    // Taken only as the sole argument, since ParseOptions wants a value after every name.
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::cout << UsageText();
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << "cms-sim " << kastrel::GetVersionText() << "\n";
        return 0;
    }
    if (!ParseOptions(initial, argc, argv, error)) {
        std::cerr << "cms-sim: " << error << "\n" << UsageText();
        return 2;
    }

    // Signals are taken by one thread with sigwait, so stopping the server is an ordinary call.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before the listener starts: new threads inherit the mask, so a signal stays pending
    // for sigwait below instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        // The handlers below hold references to these objects, so they are declared before the
        // listener, whose destructor stops the server before they go away.
        TSharedSettings settings(initial);
        TRequestLog log(initial.recordFile);
        TStallGate stall;
        auto shared = std::make_shared<httplib::Server>();
        httplib::Server& server = *shared;
        TPageContext ctx{settings, stall, 0};

        server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
            log.Record(req.method, req.path, RawQuery(req), req.remote_addr);
            // Unhandled lets normal routing go on. The request is logged by then, so one that ends
            // in 404 is recorded too.
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.Get(R"(/UploadResource/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
            if (!DispatchUploadPage(ctx, req.matches[1], req, res)) {
                res.status = 404;
                res.set_content("no such page\n", "text/plain");
            }
        });
        // The editor service's two requests, so that one cms-sim on port 9200 stands in for it.
        server.Get(
            R"(/(OpenFile|DownState|openfile|downstate))",
            [&](const httplib::Request& req, httplib::Response& res) { DispatchEditorPage(req.path, res); });
        server.Get("/_control/set", [&](const httplib::Request& req, httplib::Response& res) {
            ControlPage(settings, req, res);
        });

        int port = initial.port;
        if (port == 0) {
            port = server.bind_to_any_port(initial.host);
        } else if (!server.bind_to_port(initial.host, port)) {
            port = -1;
        }
        if (port <= 0) {
            std::cerr << "cms-sim: cannot listen on " << initial.host << ":" << initial.port << "\n";
            return 1;
        }
        // Set before the listener starts, because the handlers read it without a lock.
        ctx.BoundPort = port;
        // endl flushes, so a caller reading a pipe learns the port while this process keeps
        // running.
        std::cout << port << std::endl;

        kastrel::THttpServerThread listener;
        listener.Start(shared);
        int sig = 0;
        sigwait(&stopSignals, &sig);
        // Stalled answers are let go first so that the server's threads can end.
        stall.Release();
        listener.Stop();
    } catch (const std::exception& e) {
        std::cerr << "cms-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
