#include "common/platform/uInstanceChannel.h"

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <windows.h>

#include "common/platform/windows/uInstanceName.h"
#include "common/platform/windows/uWide.h"
#include "common/uLog.h"

namespace kastrel {

namespace {

// The class names the window as ours: another program's window with the same title gets
// no command.
std::wstring WindowClass() {
    return L"TDispatraInstance" + InstanceNameSuffix();
}

std::wstring WindowTitle() {
    return Widen(INSTANCE_WINDOW_TITLE);
}

} // namespace

std::string InstanceSocketPath() {
    return MachineDir() + "\\Kastrel Dispatra.sock";
}

TInstanceLock::TInstanceLock() {
    // Created, not owned, by every start: the first start's handle keeps it while it runs.
    HANDLE h = ::CreateMutexW(nullptr, FALSE, (Widen(INSTANCE_LOCK_NAME) + InstanceNameSuffix()).c_str());
    const DWORD error = ::GetLastError();
    // No handle at all: another account's instance holds the name (access denied).
    if (!h) return;
    FMutex = reinterpret_cast<std::intptr_t>(h);
    FFirst = error != ERROR_ALREADY_EXISTS;
}

TInstanceLock::~TInstanceLock() {
    if (FMutex) ::CloseHandle(reinterpret_cast<HANDLE>(FMutex));
}

struct TInstanceServer::TImpl {
    std::function<void(const std::string&)> onCommand;
    HWND window = nullptr;

    static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<TImpl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (msg != WM_COPYDATA) return ::DefWindowProcW(hwnd, msg, wParam, lParam);
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (!self || !data) return FALSE;
        // The text up to its first zero, never beyond the bytes sent.
        const char* bytes = static_cast<const char*>(data->lpData);
        std::string command;
        if (bytes && data->cbData) {
            const void* zero = std::memchr(bytes, 0, data->cbData);
            command.assign(bytes, zero ? static_cast<const char*>(zero) - bytes : data->cbData);
        }
        try {
            self->onCommand(command);
        } catch (const std::exception& e) {
            WriteLog(std::string("Forwarded command failed: ") + e.what());
        }
        return TRUE;
    }
};

TInstanceServer::TInstanceServer(std::function<void(const std::string&)> onCommand, TRunOnMain)
    : FImpl(std::make_unique<TImpl>()) {
    FImpl->onCommand = std::move(onCommand);
}

TInstanceServer::~TInstanceServer() {
    Stop();
}

void TInstanceServer::Start() {
    if (FImpl->window) return;
    const std::wstring cls = WindowClass();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &TImpl::WndProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = cls.c_str();
    ::RegisterClassExW(&wc); // fails harmlessly once the class exists
    // A message-only window, found by class and title among those (FindWindowEx with
    // HWND_MESSAGE): it needs no desktop. Its messages arrive through the thread's main loop,
    // so the command runs on the main thread once the loop runs, after the saved tasks and
    // the start's own command.
    HWND w = ::CreateWindowExW(0, cls.c_str(), WindowTitle().c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               ::GetModuleHandleW(nullptr), nullptr);
    if (!w)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                std::string("cannot create the instance window ") + INSTANCE_WINDOW_TITLE);
    ::SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(FImpl.get()));
    FImpl->window = w;
}

void TInstanceServer::Stop() {
    if (!FImpl->window) return;
    ::SetWindowLongPtrW(FImpl->window, GWLP_USERDATA, 0);
    ::DestroyWindow(FImpl->window);
    FImpl->window = nullptr;
}

bool ForwardToRunningInstance(const std::string& argument, int tries, int pauseMs) {
    const std::wstring cls = WindowClass();
    const std::wstring title = WindowTitle();
    HWND w = nullptr;
    for (int i = 0; i < tries && !w; ++i) {
        w = ::FindWindowExW(HWND_MESSAGE, nullptr, cls.c_str(), title.c_str());
        if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    if (!w) return false;
    // The running instance brings its own window forward; this start lets it.
    DWORD pid = 0;
    ::GetWindowThreadProcessId(w, &pid);
    if (pid) ::AllowSetForegroundWindow(pid);
    WriteLog("Repeat Startup Begin====>>" + argument);
    // The argument and two zero bytes; the call returns once the instance has handled it.
    std::string buffer = argument;
    buffer.append(2, '\0');
    COPYDATASTRUCT data{};
    data.dwData = 0;
    data.cbData = static_cast<DWORD>(buffer.size());
    data.lpData = buffer.data();
    const LRESULT handled = ::SendMessageW(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
    WriteLog("Repeat Startup End====<<" + argument);
    return handled != 0;
}

} // namespace kastrel
