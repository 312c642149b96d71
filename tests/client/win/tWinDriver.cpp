// Drives a running program's windows by the messages a user's clicks and keys send, for the
// tray program's road test. Windows are found by class and caption, waited for with a bound.
//   win-driver wait CLASS CAPTION SECONDS        found within the time (exit 0) or not (1)
//   win-driver gone CLASS CAPTION SECONDS        gone within the time
//   win-driver command CLASS CAPTION ID          a menu command to the window (posted)
//   win-driver settext CLASS CAPTION ID TEXT     the text of one of its controls
//   win-driver click CLASS CAPTION ID            a click of one of its buttons (posted)
//   win-driver endsession CLASS CAPTION          the session's end: the query, the end, and then,
//                                                as the system does, the process ended at once
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

HWND Find(const std::wstring& cls, const std::wstring& caption) {
    return FindWindowW(cls.c_str(), caption.empty() ? nullptr : caption.c_str());
}

// Polls until the window is there (or gone) or the bound has passed.
bool WaitFor(const std::wstring& cls, const std::wstring& caption, double seconds, bool present) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
    for (;;) {
        if ((Find(cls, caption) != nullptr) == present) return true;
        if (GetTickCount64() > end) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
}

int Usage() {
    std::fprintf(stderr, "usage: win-driver wait|gone|command|settext|click|endsession CLASS CAPTION ...\n");
    return 2;
}

} // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 4) return Usage();
    const std::wstring verb = argv[1], cls = argv[2], caption = argv[3];
    if (verb == L"wait" || verb == L"gone") {
        const double seconds = argc > 4 ? _wtof(argv[4]) : 30;
        if (WaitFor(cls, caption, seconds, verb == L"wait")) return 0;
        std::fwprintf(stderr, L"win-driver: window %ls \"%ls\" not %ls within %g s\n", cls.c_str(),
                      caption.c_str(), verb == L"wait" ? L"found" : L"gone", seconds);
        return 1;
    }
    HWND w = Find(cls, caption);
    if (!w) {
        std::fwprintf(stderr, L"win-driver: no window %ls \"%ls\"\n", cls.c_str(), caption.c_str());
        return 1;
    }
    if (verb == L"command" && argc > 4) return PostMessageW(w, WM_COMMAND, _wtoi(argv[4]), 0) ? 0 : 1;
    if (verb == L"settext" && argc > 5) {
        HWND c = GetDlgItem(w, _wtoi(argv[4]));
        return c && SendMessageW(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[5])) ? 0 : 1;
    }
    if (verb == L"click" && argc > 4) {
        const int id = _wtoi(argv[4]);
        HWND c = GetDlgItem(w, id);
        return PostMessageW(w, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(c)) ? 0 : 1;
    }
    if (verb == L"endsession") {
        const LRESULT ok = SendMessageW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
        if (!ok) {
            std::fprintf(stderr, "win-driver: the window refused the session's end\n");
            return 1;
        }
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        SendMessageW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        // What the program did not do before it answered is lost.
        if (!process || !TerminateProcess(process, 1)) {
            std::fprintf(stderr, "win-driver: cannot end the process %lu\n", pid);
            return 1;
        }
        WaitForSingleObject(process, 30000);
        CloseHandle(process);
        return 0;
    }
    return Usage();
}
