#pragma once
// The main loop: the thread that owns the controllers runs it, and every other thread reaches
// that thread by posting a call. Qt Core's event loop on Linux, so that Qt windows share it;
// on Windows the message loop of a hidden window, which a native tray window shares. Timers
// and socket watches fire on the thread that made them, which runs the loop.
#include <functional>
#include <memory>
#include <vector>

#include "common/platform/uNet.h"

namespace kastrel {

class TMainLoop {
public:
    // Made on the thread that is to run it. On Linux it uses the QCoreApplication (or
    // QApplication) the program made, or makes one of its own when there is none.
    TMainLoop();
    ~TMainLoop();
    TMainLoop(const TMainLoop&) = delete;
    TMainLoop& operator=(const TMainLoop&) = delete;

    // Runs call on the loop's thread later, in posting order; callable from any thread. A call
    // that throws ends itself only: the error is logged and the loop goes on.
    void Post(std::function<void()> call);
    // Runs posted calls, timers and watches until Quit; returns the code given to Quit.
    int Run();
    // Ends Run once the call that asks it returns; callable from any thread.
    void Quit(int code = 0);

    struct TImpl;

private:
    std::unique_ptr<TImpl> FImpl;
};

// A posting endpoint of the thread that makes it: any thread may Post, and the calls run on
// that thread's loop in posting order. A call that throws ends itself only (the error is
// logged); calls still queued when the poster is destroyed are dropped.
class TLoopPoster {
public:
    TLoopPoster();
    ~TLoopPoster();
    TLoopPoster(const TLoopPoster&) = delete;
    TLoopPoster& operator=(const TLoopPoster&) = delete;

    void Post(std::function<void()> call);

    struct TImpl;

private:
    std::unique_ptr<TImpl> FImpl;
};

// A timer of the main loop. The member names follow the timers the controllers had, so that
// their handlers and tests read the same.
class TLoopTimer {
public:
    explicit TLoopTimer(std::function<void()> onTimeout = {});
    ~TLoopTimer();
    TLoopTimer(const TLoopTimer&) = delete;
    TLoopTimer& operator=(const TLoopTimer&) = delete;

    void SetHandler(std::function<void()> onTimeout);
    void setInterval(int ms);
    int interval() const;
    void setSingleShot(bool singleShot);
    void start();       // (re)starts with the interval set
    void start(int ms); // sets the interval and (re)starts
    void stop();
    bool isActive() const;

    struct TImpl;

private:
    std::unique_ptr<TImpl> FImpl;
};

// Calls onReadable on the loop's thread whenever the socket has bytes (or a peer to accept,
// or an end) to read.
class TSocketWatch {
public:
    TSocketWatch(TSocket socket, std::function<void()> onReadable);
    ~TSocketWatch();
    TSocketWatch(const TSocketWatch&) = delete;
    TSocketWatch& operator=(const TSocketWatch&) = delete;

    struct TImpl;

private:
    std::unique_ptr<TImpl> FImpl;
};

// A notification with any number of listeners, called in the order they connected, on the
// thread that raises it (a view learns of row changes through one).
template <class... TArgs> class TNotifier {
public:
    using TListener = std::function<void(TArgs...)>;
    int Connect(TListener listener) {
        FListeners.emplace_back(++FLastId, std::move(listener));
        return FLastId;
    }
    void Disconnect(int id) {
        std::erase_if(FListeners, [id](const auto& l) { return l.first == id; });
    }
    void operator()(TArgs... args) const {
        // A copy: a listener may connect or disconnect others while it runs.
        const auto listeners = FListeners;
        for (const auto& l : listeners) l.second(args...);
    }

private:
    std::vector<std::pair<int, TListener>> FListeners;
    int FLastId = 0;
};

} // namespace kastrel
