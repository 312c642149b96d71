/*
 * Keeps one notification-area icon for a window, together with its balloon. Each shell call starts
 * from the same filled structure, whose flags say which fields count. A shown balloon starts a
 * timer on the owner window, and that timer's message, passed in through HandleMessage, clears the
 * balloon again. FAdded holds back changes and removal until the shell has accepted the icon.
 */
#include "client/win/uTrayIcon.h"

#include <shellapi.h>

#include <cwchar>

#include "client/win/frmWinKit.h"
#include "common/uLog.h"

namespace kastrel::client {

namespace {

constexpr UINT ICON_ID = 1;

template <size_t N> void CopyInto(wchar_t (&to)[N], const std::string& text) {
    // wcsncpy writes no terminator when the text fills the room, so the last element is set by
    // hand: a 64-element field keeps at most 63 characters.
    std::wcsncpy(to, W(text).c_str(), N - 1);
    to[N - 1] = L'\0';
}

} // namespace

TTrayIcon::TTrayIcon(HWND owner, HICON icon, std::string hint)
    : FOwner(owner), FIcon(icon), FHint(std::move(hint)),
      FTaskbarCreated(RegisterWindowMessageW(L"TaskbarCreated")) {}

TTrayIcon::~TTrayIcon() {
    KillTimer(FOwner, BALLOON_TIMER);
    if (FAdded) {
        NOTIFYICONDATAW d = Data(0);
        Shell_NotifyIconW(NIM_DELETE, &d);
    }
}

NOTIFYICONDATAW TTrayIcon::Data(UINT flags) const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = FOwner;
    d.uID = ICON_ID;
    d.uFlags = flags;
    d.uCallbackMessage = CALLBACK_MESSAGE;
    d.hIcon = FIcon;
    CopyInto(d.szTip, FHint);
    return d;
}

bool TTrayIcon::Add() {
    NOTIFYICONDATAW d = Data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    FAdded = Shell_NotifyIconW(NIM_ADD, &d) != FALSE;
    return FAdded;
}

void TTrayIcon::ShowBalloon(const std::string& title, const std::string& text) {
    if (!FAdded) return;
    NOTIFYICONDATAW d = Data(NIF_INFO);
    CopyInto(d.szInfoTitle, title);
    CopyInto(d.szInfo, text.empty() ? std::string(" ") : text); // an empty text would remove it
    d.dwInfoFlags = NIIF_INFO;
    d.uTimeout = BALLOON_MS;
    if (!Shell_NotifyIconW(NIM_MODIFY, &d)) return;
    FLastBalloon = text;
    FBalloonShown = true;
    // Setting a timer with the same window and id replaces the running one, so a second balloon
    // gets its full 1500 ms.
    SetTimer(FOwner, BALLOON_TIMER, BALLOON_MS, nullptr);
}

void TTrayIcon::ClearBalloon() {
    KillTimer(FOwner, BALLOON_TIMER);
    FBalloonShown = false;
    if (!FAdded) return;
    NOTIFYICONDATAW d = Data(NIF_INFO); // an empty text takes the balloon away
    Shell_NotifyIconW(NIM_MODIFY, &d);
}

bool TTrayIcon::HandleMessage(UINT msg, WPARAM wParam, LPARAM) {
    if (msg == WM_TIMER && wParam == BALLOON_TIMER) {
        ClearBalloon();
        return true;
    }
    // A failed registration leaves 0, which is also the number of WM_NULL; the first test keeps
    // that message from passing for Explorer's restart.
    if (FTaskbarCreated && msg == FTaskbarCreated) {
        // Explorer came back: its new notification area does not know the icon.
        FAdded = false;
        if (Add()) WriteLog("System tray found: icon shown");
        return true;
    }
    return false;
}

} // namespace kastrel::client
