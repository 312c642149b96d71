#include "common/platform/uStopRequests.h"

#include <atomic>
#include <string>
#include <thread>
#include <windows.h>

#include "common/platform/windows/uInstanceName.h"
#include "common/uLog.h"

namespace kastrel {

namespace {

constexpr UINT WM_SESSION_QUIT = WM_APP + 1;

// The end of the orderly stop, for a request that must not return before it: the system ends
// the process as soon as a console's closing, log-off or shut-down handler returns, and as
// soon as WM_ENDSESSION has been answered. Made once and never closed, as a handler may still
// wait on it while the program ends.
HANDLE FinishedEvent() {
    static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

std::atomic<TMainLoop*> gLoop{nullptr};

// Asks the main loop to end, and when the process ends with the request's return, waits
// until the main thread has ended the orderly way.
void StopAndMaybeWait(bool wait) {
    TMainLoop* loop = gLoop.load();
    if (!loop) return;
    loop->Quit();
    if (wait) ::WaitForSingleObject(FinishedEvent(), INFINITE);
}

BOOL WINAPI OnConsoleEvent(DWORD type) {
    if (!gLoop.load()) return FALSE;
    StopAndMaybeWait(type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT);
    return TRUE;
}

LRESULT CALLBACK SessionProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_CLOSE: // taskkill without /F; the window stays until the program ends
        WriteLog("Stop requested (WM_CLOSE)");
        StopAndMaybeWait(false);
        return 0;
    case WM_QUERYENDSESSION: // never blocks a log-off or shut-down
        return TRUE;
    case WM_ENDSESSION:
        if (wParam) {
            WriteLog("Stop requested (WM_ENDSESSION)");
            StopAndMaybeWait(true);
        }
        return 0;
    case WM_SESSION_QUIT:
        ::DestroyWindow(hwnd);
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace

// The session window and whether its owner has gone: its thread may outlive the object.
std::atomic<HWND> gWindow{nullptr};
std::atomic<bool> gGone{false};

struct TStopRequests::TImpl {
    std::thread thread;
};

TStopRequests::TStopRequests(TMainLoop& loop) : FImpl(std::make_unique<TImpl>()) {
    ::ResetEvent(FinishedEvent());
    gLoop = &loop;
    ::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
    // The session's messages reach top-level windows only, and such a window needs the
    // desktop, which may take a while to come (or never come: Wine without a display). A
    // thread of its own makes and serves it, so that the start never waits for it; it answers
    // the session's end once the main thread has ended the orderly way.
    gGone = false;
    FImpl->thread = std::thread([] {
        const std::wstring cls = L"TDispatraSession" + InstanceNameSuffix();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &SessionProc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = cls.c_str();
        ::RegisterClassExW(&wc); // fails harmlessly once the class exists
        HWND w = ::CreateWindowExW(0, cls.c_str(), L"Kastrel Dispatra", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                   nullptr, ::GetModuleHandleW(nullptr), nullptr);
        if (!w) {
            WriteLog("Stop requests of the session not received: error " + std::to_string(::GetLastError()));
            return;
        }
        gWindow = w;
        if (gGone.load()) ::PostMessageW(w, WM_SESSION_QUIT, 0, 0);
        MSG msg{};
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        gWindow = nullptr;
    });
}

TStopRequests::~TStopRequests() {
    ::SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
    gLoop = nullptr;
    gGone = true;
    // A window still on its way is ended by its thread once it comes; the program does not
    // wait for the desktop to end.
    if (HWND w = gWindow.load()) {
        ::PostMessageW(w, WM_SESSION_QUIT, 0, 0);
        FImpl->thread.join();
    } else {
        FImpl->thread.detach();
    }
}

void TStopRequests::Finished() {
    ::SetEvent(FinishedEvent());
}

} // namespace kastrel
