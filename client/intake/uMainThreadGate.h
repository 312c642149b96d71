#pragma once
// Hands an operation from a server thread to the main thread and waits for it. Closing the
// gate releases every waiter whose operation has not begun (it will then never run), so the
// main thread may stop a server whose threads are waiting on it without a deadlock.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kastrel::client {

class TMainThreadGate {
public:
    // post: queues a call on the main thread (a Qt queued call in the programs).
    using TPost = std::function<void(std::function<void()>)>;
    explicit TMainThreadGate(TPost post);
    ~TMainThreadGate(); // closes

    // Runs op on the main thread and returns when it has run (true) or when the gate closed
    // before it began (false). An error raised by op is raised here, on the caller's thread.
    bool Call(const std::function<void()>& op);
    // Queues op without waiting; it is skipped when the gate has closed by then.
    void Post(std::function<void()> op);
    void Close();
    bool Closed() const;

private:
    struct TState {
        std::mutex mutex;
        std::condition_variable cv;
        bool closed = false;
    };
    TPost FPost;
    std::shared_ptr<TState> FState;
};

} // namespace kastrel::client
