#pragma once
// Posted calls onto the Qt main thread. Any thread may Post; the calls run on the thread
// that owns the queue, in the order they were posted. The hand-over goes through a standard
// mutex rather than a captured functor inside Qt's event, so that the engine threads and the
// main thread visibly synchronise (and the thread sanitizer, which cannot see into Qt, agrees).
#include <QObject>
#include <deque>
#include <functional>
#include <mutex>

namespace kastrel::client {

class TPostQueue : public QObject {
    Q_OBJECT
public:
    explicit TPostQueue(QObject* parent = nullptr) : QObject(parent) {}
    void Post(std::function<void()> call);

private:
    Q_INVOKABLE void Drain();

    std::mutex FMutex;
    std::deque<std::function<void()>> FCalls;
};

} // namespace kastrel::client
