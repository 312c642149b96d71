/*
 * Brings posted calls, timeouts and socket readiness to their handlers through Qt's event loop. A
 * posted call is pushed into the queue first, then a queued invocation of Drain wakes the loop,
 * which runs it on the thread that made the poster. Timers and socket watches connect a Qt signal
 * to a stored function kept beside the Qt object on the heap.
 */
#include "common/platform/uMainLoop.h"
#include "common/platform/uPostedCalls.h"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <deque>
#include <exception>
#include <mutex>
#include <string>

#include "common/uLog.h"

namespace kastrel {

// The object the wake-ups are queued to; Qt drops what is still queued for it once it is
// gone. Drain is invoked by name, so that no functor made by the posting thread is read on
// the main thread before Drain takes the lock (the thread sanitizer cannot see into Qt).
class TDrainTarget : public QObject {
    Q_OBJECT
public:
    explicit TDrainTarget(std::function<void()> drain) : FDrain(std::move(drain)) {}
    Q_INVOKABLE void Drain() { FDrain(); }

private:
    std::function<void()> FDrain;
};

struct TLoopPoster::TImpl {
    // The lambda keeps this, so a TImpl must stay at one address; TLoopPoster holds it by
    // unique_ptr for that.
    TDrainTarget target{[this] { Drain(); }};
    TPostedCalls calls;

    void Drain() { calls.Drain(); }
};

TLoopPoster::TLoopPoster() : FImpl(std::make_unique<TImpl>()) {}

TLoopPoster::~TLoopPoster() = default;

void TLoopPoster::Post(std::function<void()> call) {
    // One wake-up per call.
    FImpl->calls.Push(std::move(call),
                      [this] { QMetaObject::invokeMethod(&FImpl->target, "Drain", Qt::QueuedConnection); });
}

struct TMainLoop::TImpl {
    // Stays null when the process already has an application. Declared before poster, so the
    // poster is destroyed while our own application still exists.
    std::unique_ptr<QCoreApplication> ownApp;
    std::unique_ptr<TLoopPoster> poster; // made once the application is there
};

TMainLoop::TMainLoop() : FImpl(std::make_unique<TImpl>()) {
    if (!QCoreApplication::instance()) {
        // QCoreApplication keeps references to argc and argv, so they must live as long as it
        // does.
        static int argc = 1;
        static char name[] = "kastrel";
        static char* argv[] = {name, nullptr};
        FImpl->ownApp = std::make_unique<QCoreApplication>(argc, argv);
    }
    FImpl->poster = std::make_unique<TLoopPoster>();
}

TMainLoop::~TMainLoop() = default;

void TMainLoop::Post(std::function<void()> call) {
    FImpl->poster->Post(std::move(call));
}

int TMainLoop::Run() {
    return QCoreApplication::exec();
}

void TMainLoop::Quit(int code) {
    // exit() has no effect before exec() runs. Posted, a Quit that comes before Run waits and ends
    // the loop once it starts.
    FImpl->poster->Post([code] { QCoreApplication::exit(code); });
}

struct TLoopTimer::TImpl {
    QTimer timer;
    std::function<void()> handler;
};

TLoopTimer::TLoopTimer(std::function<void()> onTimeout) : FImpl(std::make_unique<TImpl>()) {
    FImpl->handler = std::move(onTimeout);
    TImpl* impl = FImpl.get();
    // The handler is looked up at each timeout, so SetHandler needs no new connection, and an
    // empty one is skipped while the timer runs on.
    QObject::connect(&impl->timer, &QTimer::timeout, [impl] {
        if (impl->handler) impl->handler();
    });
}

TLoopTimer::~TLoopTimer() = default;

void TLoopTimer::SetHandler(std::function<void()> onTimeout) {
    FImpl->handler = std::move(onTimeout);
}
void TLoopTimer::setInterval(int ms) {
    FImpl->timer.setInterval(ms);
}
int TLoopTimer::interval() const {
    return FImpl->timer.interval();
}
void TLoopTimer::setSingleShot(bool singleShot) {
    FImpl->timer.setSingleShot(singleShot);
}
void TLoopTimer::start() {
    FImpl->timer.start();
}
void TLoopTimer::start(int ms) {
    FImpl->timer.start(ms);
}
void TLoopTimer::stop() {
    FImpl->timer.stop();
}
bool TLoopTimer::isActive() const {
    return FImpl->timer.isActive();
}

struct TSocketWatch::TImpl {
    TImpl(TSocket s, std::function<void()> fn)
        : notifier(s, QSocketNotifier::Read), onReadable(std::move(fn)) {}
    // Watches the descriptor without owning it: destroying the watch does not close the socket.
    QSocketNotifier notifier;
    std::function<void()> onReadable;
};

TSocketWatch::TSocketWatch(TSocket socket, std::function<void()> onReadable)
    : FImpl(std::make_unique<TImpl>(socket, std::move(onReadable))) {
    TImpl* impl = FImpl.get();
    QObject::connect(&impl->notifier, &QSocketNotifier::activated, [impl] {
        if (impl->onReadable) impl->onReadable();
    });
}

TSocketWatch::~TSocketWatch() = default;

} // namespace kastrel

#include "uMainLoop.moc"
