#include "common/platform/uStopRequests.h"

#include <atomic>
#include <string>
#include <windows.h>

#include "common/platform/windows/uInstanceName.h"
#include "common/uLog.h"

namespace kastrel {

namespace {

// The end of the orderly stop, for a console handler that must not return before it: the
// system ends the process as soon as a closing, log-off or shut-down handler returns. Made
// once and never closed, as a handler may still wait on it while the program ends.
HANDLE FinishedEvent() {
    static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

std::atomic<TMainLoop*> gLoop{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD type) {
    TMainLoop* loop = gLoop.load();
    if (!loop) return FALSE;
    loop->Quit();
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE; // the process goes on to its end
    ::WaitForSingleObject(FinishedEvent(), INFINITE);
    return TRUE;
}

} // namespace

struct TStopRequests::TImpl {
    TMainLoop* loop = nullptr;
    std::function<void()> finishNow;
    HWND window = nullptr;

    static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<TImpl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!self) return ::DefWindowProcW(hwnd, msg, wParam, lParam);
        switch (msg) {
        case WM_CLOSE: // taskkill without /F: the window stays until the program ends
            WriteLog("Stop requested (WM_CLOSE)");
            self->loop->Quit();
            return 0;
        case WM_QUERYENDSESSION: // never blocks a log-off or shut-down
            return TRUE;
        case WM_ENDSESSION:
            // The session ends and the process with it once this returns: the orderly end now.
            if (wParam) {
                WriteLog("Stop requested (WM_ENDSESSION)");
                self->finishNow();
            }
            return 0;
        default:
            return ::DefWindowProcW(hwnd, msg, wParam, lParam);
        }
    }
};

TStopRequests::TStopRequests(TMainLoop& loop, std::function<void()> finishNow) : FImpl(std::make_unique<TImpl>()) {
    FImpl->loop = &loop;
    FImpl->finishNow = std::move(finishNow);
    const std::wstring cls = L"TDispatraSession" + InstanceNameSuffix();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &TImpl::WndProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = cls.c_str();
    ::RegisterClassExW(&wc); // fails harmlessly once the class exists
    // Top-level and never shown: the session's messages reach top-level windows only.
    FImpl->window = ::CreateWindowExW(0, cls.c_str(), L"Kastrel Dispatra", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                      nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (FImpl->window) {
        ::SetWindowLongPtrW(FImpl->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(FImpl.get()));
    } else {
        WriteLog("Stop requests of the session not received: error " + std::to_string(::GetLastError()));
    }
    ::ResetEvent(FinishedEvent());
    gLoop = &loop;
    ::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

TStopRequests::~TStopRequests() {
    ::SetConsoleCtrlHandler(&OnConsoleEvent, FALSE);
    gLoop = nullptr;
    if (FImpl->window) {
        ::SetWindowLongPtrW(FImpl->window, GWLP_USERDATA, 0);
        ::DestroyWindow(FImpl->window);
    }
}

void TStopRequests::Finished() {
    ::SetEvent(FinishedEvent());
}

} // namespace kastrel
