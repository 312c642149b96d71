/*
 * Supplies text, DPI and font helpers and runs the life of a TWinForm. While Create makes the
 * window, WndProc ties it to its object, and WM_CREATE chooses DPI and font, calls the derived
 * Build and has Layout place the controls. ShowModal then pumps messages until Close sets FDone,
 * whereas Open shows the window and returns. OK passes through Command and Confirm first, so a
 * derived form can refuse to close.
 */
#include "client/win/frmWinKit.h"

#include <commctrl.h>

#include <algorithm>

#include "client/win/frmWinIds.h"
#include "common/platform/windows/uWide.h"

namespace kastrel::client {

namespace {

// Windows 10's per-window DPI calls, looked up so that the program still starts where they
// are missing (the system DPI applies there).
using TGetDpiForWindow = UINT(WINAPI*)(HWND);
using TSystemParametersInfoForDpi = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT);

template <class T> T User32Function(const char* name) {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    return user32 ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(user32, name))) : nullptr;
}

UINT SystemDpi() {
    HDC dc = GetDC(nullptr);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(nullptr, dc);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

constexpr int MARGIN = 10, GAP = 6, ROW_HEIGHT = 23, BROWSE_WIDTH = 28, BUTTON_MIN = 75;

} // namespace

std::wstring W(const std::string& utf8) {
    try {
        return Widen(utf8);
    } catch (const std::exception&) {
        // A text that is not UTF-8 shows what can be shown rather than nothing.
        std::wstring out;
        // This works on bytes, not characters: ASCII stays, and a two-byte sequence turns into two
        // question marks.
        for (unsigned char c : utf8) out.push_back(c < 0x80 ? c : L'?');
        return out;
    }
}

std::string U(const std::wstring& utf16) {
    try {
        return Narrow(utf16);
    } catch (const std::exception&) {
        return {};
    }
}

std::string WindowText(HWND window) {
    const int n = GetWindowTextLengthW(window);
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    GetWindowTextW(window, text.data(), n + 1);
    text.resize(static_cast<size_t>(n));
    return U(text);
}

void SetWindowTextUtf8(HWND window, const std::string& text) {
    SetWindowTextW(window, W(text).c_str());
}

UINT WindowDpi(HWND window) {
    static const auto getDpi = User32Function<TGetDpiForWindow>("GetDpiForWindow");
    if (window && getDpi) {
        const UINT dpi = getDpi(window);
        if (dpi) return dpi;
    }
    return SystemDpi();
}

HFONT MessageFont(UINT dpi) {
    static const auto forDpi = User32Function<TSystemParametersInfoForDpi>("SystemParametersInfoForDpi");
    NONCLIENTMETRICSW m{};
    m.cbSize = sizeof m;
    // These metrics are already scaled to dpi, so the font is made from them unchanged. The caller
    // owns the font and has to delete it.
    if (forDpi && forDpi(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0, dpi))
        return CreateFontIndirectW(&m.lfMessageFont);
    if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0)) return nullptr;
    // The older call answers at the system's DPI, so the height is converted: -12 at 96 dpi
    // becomes -18 for a window at 144.
    m.lfMessageFont.lfHeight =
        MulDiv(m.lfMessageFont.lfHeight, static_cast<int>(dpi), static_cast<int>(SystemDpi()));
    return CreateFontIndirectW(&m.lfMessageFont);
}

int TextWidth(HFONT font, const std::string& text) {
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    const std::wstring w = W(text);
    SIZE size{0, 0};
    GetTextExtentPoint32W(dc, w.c_str(), static_cast<int>(w.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return static_cast<int>(size.cx);
}

HICON ProgramIcon(int size) {
    return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_DISPATRA),
                                         IMAGE_ICON, size, size, LR_SHARED));
}

void RegisterFormClass(const wchar_t* name, WNDPROC proc, HICON icon) {
    WNDCLASSEXW wc{};
    // The first registration of a name wins: a later call with another proc or icon changes
    // nothing.
    if (GetClassInfoExW(GetModuleHandleW(nullptr), name, &wc)) return;
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = name;
    wc.hIcon = icon ? icon : ProgramIcon(GetSystemMetrics(SM_CXICON));
    wc.hIconSm = ProgramIcon(GetSystemMetrics(SM_CXSMICON));
    RegisterClassExW(&wc);
}

void MessageBoxUtf8(HWND owner, const std::string& caption, const std::string& text, UINT icon) {
    MessageBoxW(owner, W(text).c_str(), W(caption).c_str(), MB_OK | icon);
}

TWinForm::TWinForm(const wchar_t* className, std::string caption)
    : FClass(className), FCaption(std::move(caption)) {
    FShowMessage = [this](HWND form, const std::string& text) {
        MessageBoxUtf8(form, FCaption, text, MB_ICONWARNING);
    };
}

TWinForm::~TWinForm() {
    // The window and its controls go before the font they draw with. ShowModal leaves FWindow
    // null, so this serves forms shown by Open.
    if (FWindow) DestroyWindow(FWindow);
    if (FFont) DeleteObject(FFont);
}

void TWinForm::Create(HWND owner) {
    RegisterFormClass(FClass, &TWinForm::WndProc);
    FOwner = owner;
    FDone = FResult = false;
    // The last argument, this, reaches WndProc with WM_NCCREATE. Build and Layout run before the
    // call returns, and Layout replaces the 100 by 100 size. Build is virtual, so the form must be
    // fully constructed by now.
    FWindow = CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT | (FTopMost ? WS_EX_TOPMOST : 0),
                              FClass, W(FCaption).c_str(),
                              WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN, CW_USEDEFAULT,
                              CW_USEDEFAULT, 100, 100, owner, nullptr, GetModuleHandleW(nullptr), this);
}

void TWinForm::Open(HWND owner) {
    if (!FWindow) Create(owner);
    if (!FWindow) return;
    ShowWindow(FWindow, SW_SHOW);
    UpdateWindow(FWindow);
}

bool TWinForm::ShowModal(HWND owner) {
    Open(owner);
    if (!FWindow) return false;
    FModal = true;
    // Remembered so that an owner disabled earlier, say by another modal form, stays disabled
    // afterwards.
    const bool ownerWasEnabled = owner && IsWindowEnabled(owner);
    if (ownerWasEnabled) EnableWindow(owner, FALSE);
    SetForegroundWindow(FWindow);
    MSG msg;
    bool quit = false;
    while (!FDone) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        // 0 is WM_QUIT and -1 a failure. Both end the loop, but only the quit is posted again
        // below.
        if (got <= 0) {
            quit = got == 0;
            break;
        }
        // Gives the form its Tab, Enter and Esc keys; Enter finds its button through DM_GETDEFID.
        // The loop takes messages for other windows of the thread too, which keeps timers going.
        if (!IsDialogMessageW(FWindow, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // The owner comes back before the form goes, so that the focus returns to it.
    if (ownerWasEnabled) EnableWindow(owner, TRUE);
    // The controls and their texts end here, which is why Confirm has to copy them into members.
    // Clearing FWindow keeps the destructor from destroying the window again.
    DestroyWindow(FWindow);
    FWindow = nullptr;
    FModal = false;
    if (quit) PostQuitMessage(static_cast<int>(msg.wParam)); // the program's end, for the outer loop
    return FResult && !quit;
}

// Leaves the window in existence, since Handle calls this in the middle of a message to that same
// window; ShowModal or the destructor destroys it later.
void TWinForm::Close(bool confirmed) {
    FResult = confirmed;
    FDone = true;
    if (FWindow && !FModal) ShowWindow(FWindow, SW_HIDE); // a modal form ends with its loop
}

bool TWinForm::Command(int, int) {
    return false;
}

// Position and size are provisional: Layout moves what FRows and FButtons list, and a control in
// neither stays 10 by 10 in the corner. FFont has to exist before Build runs, as it is handed over
// here.
HWND TWinForm::AddControl(const wchar_t* cls, const std::string& text, int id, DWORD style) {
    HWND h = CreateWindowExW(0, cls, W(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, FWindow,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr),
                             nullptr);
    SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);
    return h;
}

HWND TWinForm::AddLabel(const std::string& text, int id) {
    return AddControl(L"STATIC", text, id ? id : -1, SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX);
}

HWND TWinForm::AddEdit(const std::string& text, int id, DWORD style) {
    HWND h = AddControl(L"EDIT", text, id, WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL | style);
    // The new edge shows once SWP_FRAMECHANGED makes the existing control work out its frame
    // again.
    SetWindowLongPtrW(h, GWL_EXSTYLE, GetWindowLongPtrW(h, GWL_EXSTYLE) | WS_EX_CLIENTEDGE);
    SetWindowPos(h, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
    return h;
}

HWND TWinForm::AddButton(const std::string& text, int id, bool isDefault) {
    if (isDefault) FDefaultId = id;
    return AddControl(L"BUTTON", text, id, WS_TABSTOP | (isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON));
}

HWND TWinForm::AddCheck(const std::string& text, int id) {
    return AddControl(L"BUTTON", text, id, WS_TABSTOP | BS_AUTOCHECKBOX);
}

// Measures texts in the current font, so FFont and FDpi must be set first. With resize it also
// sizes and centres the window; WM_DPICHANGED passes false because the system proposes the
// rectangle.
void TWinForm::Layout(bool resize) {
    const int margin = Scaled(MARGIN, FDpi), gap = Scaled(GAP, FDpi), rowHeight = Scaled(ROW_HEIGHT, FDpi);
    const int browseWidth = Scaled(BROWSE_WIDTH, FDpi), fieldWidth = Scaled(FFieldWidth, FDpi);
    // The label column is as wide as its longest text, in whichever language is shown.
    int labelWidth = 0;
    bool anyBrowse = false;
    for (const TRow& r : FRows) {
        if (r.Label) labelWidth = std::max<int>(labelWidth, TextWidth(FFont, WindowText(r.Label)));
        anyBrowse = anyBrowse || r.Browse;
    }
    if (labelWidth) labelWidth += Scaled(4, FDpi);
    const int fieldLeft = margin + (labelWidth ? labelWidth + gap : 0);
    const int rowWidth = fieldWidth + (anyBrowse ? gap + browseWidth : 0);
    int y = margin;
    for (const TRow& r : FRows) {
        if (r.Label) MoveWindow(r.Label, margin, y, labelWidth, rowHeight, TRUE);
        // Fields with share 0 take their text's width; the others split what remains.
        int fixed = 0, shares = 0;
        for (size_t i = 0; i < r.Fields.size(); ++i) {
            if (r.Shares[i] == 0)
                fixed += TextWidth(FFont, WindowText(r.Fields[i])) + Scaled(20, FDpi);
            else
                shares += r.Shares[i];
        }
        const int gaps = r.Fields.empty() ? 0 : gap * static_cast<int>(r.Fields.size() - 1);
        // At 144 dpi, a width of 200 with shares 1 and 1 gives a column of 300 and a gap of 9, so
        // room is 291 and the first field gets 145. The second starts at 154 and takes the 146
        // left, so rounding leaves no ragged right edge.
        const int room = std::max(0, fieldWidth - fixed - gaps);
        int x = fieldLeft;
        for (size_t i = 0; i < r.Fields.size(); ++i) {
            const int w = r.Shares[i] == 0 ? TextWidth(FFont, WindowText(r.Fields[i])) + Scaled(20, FDpi)
                                           : room * r.Shares[i] / std::max(1, shares);
            const bool last = i + 1 == r.Fields.size();
            MoveWindow(r.Fields[i], x, y, last && r.Shares[i] ? fieldLeft + fieldWidth - x : w, rowHeight,
                       TRUE);
            x += w + gap;
        }
        if (r.Browse) MoveWindow(r.Browse, fieldLeft + fieldWidth + gap, y, browseWidth, rowHeight, TRUE);
        y += rowHeight + gap;
    }
    // The buttons: right-aligned below the rows, each at least as wide as its text needs.
    const int right = fieldLeft + rowWidth;
    y += gap;
    int x = right;
    // Walked from the last button to the first because x moves leftwards; on screen FButtons
    // therefore reads from left to right.
    for (auto it = FButtons.rbegin(); it != FButtons.rend(); ++it) {
        const int w =
            std::max(Scaled(BUTTON_MIN, FDpi), TextWidth(FFont, WindowText(*it)) + Scaled(24, FDpi));
        x -= w;
        MoveWindow(*it, x, y, w, rowHeight + Scaled(2, FDpi), TRUE);
        x -= gap;
    }
    // With two rows at 96 dpi, y is 10 + 2 * 29 + 6 = 74 and the client height 74 + 23 + 2 + 10 =
    // 109.
    const int clientWidth = right + margin, clientHeight = y + rowHeight + Scaled(2, FDpi) + margin;
    if (!resize) return;
    RECT rc{0, 0, clientWidth, clientHeight};
    AdjustWindowRectEx(&rc, static_cast<DWORD>(GetWindowLongPtrW(FWindow, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(FWindow, GWL_EXSTYLE)));
    const int w = rc.right - rc.left, h = rc.bottom - rc.top;
    // Centred over the owner, or on the screen when the owner is hidden.
    RECT area;
    if (FOwner && IsWindowVisible(FOwner) && !IsIconic(FOwner))
        GetWindowRect(FOwner, &area);
    else
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    const int left = std::max<int>(0, static_cast<int>(area.left + (area.right - area.left - w) / 2));
    const int top = std::max<int>(0, static_cast<int>(area.top + (area.bottom - area.top - h) / 2));
    SetWindowPos(FWindow, nullptr, left, top, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT CALLBACK TWinForm::WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
        auto* self = static_cast<TWinForm*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        // Set before CreateWindowExW returns, because Build needs it as the parent of its
        // controls.
        self->FWindow = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<TWinForm*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
    return self->Handle(msg, wParam, lParam);
}

LRESULT TWinForm::Handle(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_CREATE:
        // The order counts: the font depends on the DPI, the controls take the font as they are
        // made, and Layout measures their texts with it.
        FDpi = WindowDpi(FWindow);
        FFont = MessageFont(FDpi);
        Build();
        Layout(true);
        if (HWND first = GetNextDlgTabItem(FWindow, nullptr, FALSE)) SetFocus(first);
        return 0;
    case WM_DPICHANGED: {
        // Moved to a monitor of another scale: the font and the layout follow it.
        FDpi = HIWORD(wParam);
        HFONT old = FFont;
        FFont = MessageFont(FDpi);
        for (HWND c = GetWindow(FWindow, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
            SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), TRUE);
        // Deleted after the children have switched to the new font, since WM_SETFONT does not give
        // them ownership.
        if (old) DeleteObject(old);
        Layout(false);
        const RECT* r = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(FWindow, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        Layout(false);
        return 0;
    }
    case DM_GETDEFID:
        return MAKELRESULT(FDefaultId, DC_HASDEFID);
    case WM_COMMAND: {
        const int id = LOWORD(wParam), code = HIWORD(wParam);
        // Command sees the event first, and true ends it here. Confirm is asked for OK alone; its
        // false leaves the form open.
        if (Command(id, code)) return 0;
        if (id == IDOK && Confirm()) Close(true);
        if (id == IDCANCEL) Close(false);
        return 0;
    }
    case WM_CLOSE:
        // DefWindowProcW would destroy the window at once; Close treats this as a cancel and
        // leaves the window to its owner object.
        Close(false);
        return 0;
    default:
        return DefWindowProcW(FWindow, msg, wParam, lParam);
    }
}

} // namespace kastrel::client
