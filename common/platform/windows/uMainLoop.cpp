/*
 * Runs a thread's Windows message loop and turns messages into callbacks: posted calls, timer
 * ticks, socket events and a quit request. Posted calls and socket events arrive at two
 * message-only windows, each holding a pointer to its implementation object in GWLP_USERDATA;
 * timers have no window and are found by id in gTimers. gLoop and gTimers are thread-local, so a
 * loop, its timers and its watches must be created, used and destroyed on one thread. The main
 * loop must exist before a socket watch is made, and callbacks run only while Run is dispatching.
 */
#include "common/platform/uMainLoop.h"
#include "common/platform/uPostedCalls.h"

#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/uLog.h"

namespace kastrel {

namespace {

constexpr UINT WM_LOOP_DRAIN = WM_APP + 1;
constexpr UINT WM_LOOP_SOCKET = WM_APP + 2;
constexpr UINT WM_LOOP_QUIT = WM_APP + 3;
const wchar_t* const LOOP_CLASS = L"Kastrel Main Loop";

// The object pointer is stored only after CreateWindowExW returns, so messages sent during
// creation find a null self and fall through to DefWindowProcW. Every window procedure used here
// must therefore accept a null self.
HWND MessageWindow(const wchar_t* cls, WNDPROC proc, void* self) {
    // A message-only window: it receives posted calls and socket events, and is never shown
    // or enumerated.
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = cls;
    ::RegisterClassExW(&wc); // fails harmlessly once the class exists
    HWND w = ::CreateWindowExW(0, cls, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ::GetModuleHandleW(nullptr),
                               nullptr);
    if (!w)
        throw std::runtime_error("cannot create a message window: error " + std::to_string(::GetLastError()));
    ::SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    return w;
}

// The pointer is cleared first, because DestroyWindow sends further messages to the procedure and
// these must no longer reach an object that is being torn down. Windows lets only the creating
// thread destroy a window.
void EndMessageWindow(HWND w) {
    ::SetWindowLongPtrW(w, GWLP_USERDATA, 0);
    ::DestroyWindow(w);
}

} // namespace

struct TLoopPoster::TImpl {
    HWND window = nullptr;
    TPostedCalls calls;

    static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<TImpl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self && msg == WM_LOOP_DRAIN) {
            self->Drain();
            return 0;
        }
        return ::DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    void Drain() { calls.Drain(); }
};

TLoopPoster::TLoopPoster() : FImpl(std::make_unique<TImpl>()) {
    FImpl->window = MessageWindow(L"Kastrel Poster", &TImpl::WndProc, FImpl.get());
}

TLoopPoster::~TLoopPoster() {
    EndMessageWindow(FImpl->window);
}

// Posting the message returns without waiting, so the call runs later on the thread that created
// the poster, once that thread dispatches WM_LOOP_DRAIN.
void TLoopPoster::Post(std::function<void()> call) {
    FImpl->calls.Push(std::move(call), [this] { ::PostMessageW(FImpl->window, WM_LOOP_DRAIN, 0, 0); });
}

struct TMainLoop::TImpl {
    HWND window = nullptr;
    std::unique_ptr<TLoopPoster> poster;
    // Not owned: each TSocketWatch enters itself here and takes itself out in its destructor. The
    // key is the socket because that is what the event message carries in wParam.
    std::map<SOCKET, TSocketWatch::TImpl*> watches;
    static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
};

struct TSocketWatch::TImpl {
    SOCKET socket;
    std::function<void()> onReadable;
};

namespace {

// The loop of this thread: timers and watches belong to the thread that runs it.
thread_local TMainLoop::TImpl* gLoop = nullptr;

} // namespace

LRESULT CALLBACK TMainLoop::TImpl::WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<TImpl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
        switch (msg) {
        case WM_LOOP_QUIT:
            ::PostQuitMessage(static_cast<int>(wParam));
            return 0;
        // Read, accept and close events all lead to the same handler; lParam, which tells them
        // apart, is not looked at. The lookup also drops an event that was still queued when its
        // watch ended.
        case WM_LOOP_SOCKET: {
            auto it = self->watches.find(static_cast<SOCKET>(wParam));
            if (it != self->watches.end() && it->second->onReadable) {
                const auto fn = it->second->onReadable; // the handler may end the watch
                fn();
            }
            return 0;
        }
        default:
            break;
        }
    }
    return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}

TMainLoop::TMainLoop() : FImpl(std::make_unique<TImpl>()) {
    FImpl->window = MessageWindow(LOOP_CLASS, &TImpl::WndProc, FImpl.get());
    FImpl->poster = std::make_unique<TLoopPoster>();
    gLoop = FImpl.get();
}

// The poster goes first, while the loop's own window still exists. gLoop is cleared only if it
// still points to this loop, so a later loop on the same thread keeps its entry.
TMainLoop::~TMainLoop() {
    FImpl->poster.reset();
    EndMessageWindow(FImpl->window);
    if (gLoop == FImpl.get()) gLoop = nullptr;
}

void TMainLoop::Post(std::function<void()> call) {
    FImpl->poster->Post(std::move(call));
}

int TMainLoop::Run() {
    MSG msg{};
    BOOL got;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error, so a plain truth test would keep
    // looping on failure. The null window argument matters: timer messages belong to the thread
    // and not to a window. Quit(3) posts WM_LOOP_QUIT with 3, the window procedure passes it to
    // PostQuitMessage, and Run returns 3.
    while ((got = ::GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return got < 0 ? -1 : static_cast<int>(msg.wParam);
}

void TMainLoop::Quit(int code) {
    // Posted to the window, so that a quit asked from another thread ends the loop's thread.
    ::PostMessageW(FImpl->window, WM_LOOP_QUIT, static_cast<WPARAM>(code), 0);
}

struct TLoopTimer::TImpl {
    std::function<void()> handler;
    int intervalMs = 0;
    bool singleShot = false;
    // 0 means stopped; otherwise the id Windows chose, which is also the key in gTimers.
    UINT_PTR id = 0;
    static void CALLBACK Fire(HWND, UINT, UINT_PTR id, DWORD);
};

namespace {

thread_local std::map<UINT_PTR, TLoopTimer::TImpl*> gTimers;

} // namespace

// KillTimer does not remove a WM_TIMER already queued, so a tick may arrive for a timer that was
// stopped; its id is then absent from gTimers and the tick is ignored.
void CALLBACK TLoopTimer::TImpl::Fire(HWND, UINT, UINT_PTR id, DWORD) {
    auto it = gTimers.find(id);
    if (it == gTimers.end()) return;
    TImpl* t = it->second;
    // A single-shot timer is ended before its handler runs, so isActive() is already false inside
    // the handler, and a start() made there is not undone afterwards.
    if (t->singleShot) {
        ::KillTimer(nullptr, t->id);
        gTimers.erase(t->id);
        t->id = 0;
    }
    const auto fn = t->handler; // the handler may destroy the timer
    if (fn) fn();
}

TLoopTimer::TLoopTimer(std::function<void()> onTimeout) : FImpl(std::make_unique<TImpl>()) {
    FImpl->handler = std::move(onTimeout);
}

TLoopTimer::~TLoopTimer() {
    stop();
}

void TLoopTimer::SetHandler(std::function<void()> onTimeout) {
    FImpl->handler = std::move(onTimeout);
}
// A running timer is restarted, so the new interval counts in full from now; a stopped one only
// remembers it.
void TLoopTimer::setInterval(int ms) {
    FImpl->intervalMs = ms;
    if (isActive()) start();
}
int TLoopTimer::interval() const {
    return FImpl->intervalMs;
}
void TLoopTimer::setSingleShot(bool singleShot) {
    FImpl->singleShot = singleShot;
}
// Any earlier timer is stopped first, so one object never has two ids. A negative interval counts
// as 0, and if SetTimer fails the id stays 0 and isActive() reports false.
void TLoopTimer::start() {
    stop();
    // A thread timer: its WM_TIMER reaches Fire through this thread's message loop.
    FImpl->id = ::SetTimer(nullptr, 0, static_cast<UINT>(FImpl->intervalMs < 0 ? 0 : FImpl->intervalMs),
                           &TImpl::Fire);
    if (FImpl->id) gTimers[FImpl->id] = FImpl.get();
}
void TLoopTimer::start(int ms) {
    FImpl->intervalMs = ms;
    start();
}
void TLoopTimer::stop() {
    if (!FImpl->id) return;
    ::KillTimer(nullptr, FImpl->id);
    gTimers.erase(FImpl->id);
    FImpl->id = 0;
}
bool TLoopTimer::isActive() const {
    return FImpl->id != 0;
}

TSocketWatch::TSocketWatch(TSocket socket, std::function<void()> onReadable)
    : FImpl(std::make_unique<TImpl>(TImpl{socket, std::move(onReadable)})) {
    if (!gLoop) throw std::logic_error("a socket watch needs the main loop of its thread");
    // Entered before events are switched on, so the window procedure can find the watch from the
    // first event. If WSAAsyncSelect fails the entry must be removed here, since the destructor
    // does not run for an object whose constructor throws. WSAAsyncSelect also makes the socket
    // non-blocking.
    gLoop->watches[socket] = FImpl.get();
    if (::WSAAsyncSelect(socket, gLoop->window, WM_LOOP_SOCKET, FD_READ | FD_ACCEPT | FD_CLOSE) != 0) {
        gLoop->watches.erase(socket);
        throw std::runtime_error("cannot watch socket: error " + std::to_string(::WSAGetLastError()));
    }
}

TSocketWatch::~TSocketWatch() {
    // With the loop already gone there is no window or map left to detach from.
    if (!gLoop) return;
    ::WSAAsyncSelect(FImpl->socket, gLoop->window, 0, 0);
    gLoop->watches.erase(FImpl->socket);
}

} // namespace kastrel
