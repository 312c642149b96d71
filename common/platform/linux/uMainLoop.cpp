#include "common/platform/uMainLoop.h"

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

struct TMainLoop::TImpl {
    std::unique_ptr<QCoreApplication> ownApp;
    // Posted calls are queued to this object; Qt drops what is still queued for it once it
    // is gone.
    QObject target;
    std::mutex mutex;
    std::deque<std::function<void()>> calls;

    void Drain() {
        for (;;) {
            std::function<void()> call;
            {
                std::lock_guard<std::mutex> lk(mutex);
                if (calls.empty()) return;
                call = std::move(calls.front());
                calls.pop_front();
            }
            try {
                call();
            } catch (const std::exception& e) {
                WriteLog(std::string("Posted Call Error---->>") + e.what());
            } catch (...) {
                WriteLog("Posted Call Error---->>unknown error");
            }
        }
    }
};

TMainLoop::TMainLoop() : FImpl(std::make_unique<TImpl>()) {
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "kastrel";
        static char* argv[] = {name, nullptr};
        FImpl->ownApp = std::make_unique<QCoreApplication>(argc, argv);
    }
}

TMainLoop::~TMainLoop() = default;

void TMainLoop::Post(std::function<void()> call) {
    // One wake-up per call, posted under the lock so that the hand-over is ordered for the
    // thread sanitizer too, which cannot see into Qt's event queue.
    std::lock_guard<std::mutex> lk(FImpl->mutex);
    FImpl->calls.push_back(std::move(call));
    TImpl* impl = FImpl.get();
    QMetaObject::invokeMethod(
        &impl->target, [impl] { impl->Drain(); }, Qt::QueuedConnection);
}

int TMainLoop::Run() {
    return QCoreApplication::exec();
}

void TMainLoop::Quit(int code) {
    QMetaObject::invokeMethod(
        &FImpl->target, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

struct TLoopTimer::TImpl {
    QTimer timer;
    std::function<void()> handler;
};

TLoopTimer::TLoopTimer(std::function<void()> onTimeout) : FImpl(std::make_unique<TImpl>()) {
    FImpl->handler = std::move(onTimeout);
    TImpl* impl = FImpl.get();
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
