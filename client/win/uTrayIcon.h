#pragma once
// The notification-area icon of a window: hint, balloons, and the window's callback message
// for clicks. Balloons go after BALLOON_MS by the program's own timer (the system ignores a
// balloon's time-out since Windows Vista), and the icon is added again when Explorer restarts
// (the "TaskbarCreated" message).
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace kastrel::client {

class TTrayIcon {
public:
    static constexpr UINT CALLBACK_MESSAGE = WM_APP + 20;
    static constexpr UINT_PTR BALLOON_TIMER = 20;
    static constexpr UINT BALLOON_MS = 1500;

    TTrayIcon(HWND owner, HICON icon, std::string hint);
    ~TTrayIcon();
    TTrayIcon(const TTrayIcon&) = delete;
    TTrayIcon& operator=(const TTrayIcon&) = delete;

    // False when the shell refused the icon (no notification area yet).
    bool Add();
    bool Added() const { return FAdded; }
    // title: the window caption; the information icon.
    void ShowBalloon(const std::string& title, const std::string& text);
    const std::string& LastBalloon() const { return FLastBalloon; }
    bool BalloonShown() const { return FBalloonShown; }

    // The owner's window procedure hands every message here first; true when it was the
    // tray's (the balloon timer, Explorer's restart).
    bool HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam);

private:
    void ClearBalloon();
    NOTIFYICONDATAW Data(UINT flags) const;

    HWND FOwner;
    HICON FIcon;
    std::string FHint;
    UINT FTaskbarCreated;
    bool FAdded = false;
    bool FBalloonShown = false;
    std::string FLastBalloon;
};

} // namespace kastrel::client
