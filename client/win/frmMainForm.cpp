/*
 * Runs the main window over two virtual lists that store no rows: they ask for text while they
 * draw, and Notify fetches it from the host through Cell. The constructor creates the window and
 * Build runs inside that call, on WM_CREATE, so the host must already be able to give its texts
 * and row counts. Later the host reports changes through UploadRowChanged and DownLoadRowsChanged,
 * which bring the lists up to date. User actions go the other way, from Handle to Command or
 * Notify and on to the host. Closing hides the window; the destructor destroys it.
 */
#include "client/win/frmMainForm.h"

#include <shellapi.h>
#include <windowsx.h>

#include <cwchar>
#include <stdexcept>

#include "client/win/frmWinIds.h"
#include "client/win/frmWinKit.h"
#include "common/platform/windows/uWide.h"
#include "common/uLog.h"
#include "common/uProgressText.h"

namespace kastrel::client {

namespace {

// The last upload column takes what the others leave.
constexpr int UPLOAD_WIDTHS[] = {160, 95, 100, 125, 100};
// Pixels at 96 dpi; the three add up to 580, inside the window's width of 602.
constexpr int DOWNLOAD_WIDTHS[] = {380, 100, 100};

// Creates a hidden report list; the caller shows it. LVS_OWNERDATA makes it virtual: it keeps a
// row count and asks its parent for cell text with LVN_GETDISPINFOW. widths needs at least as many
// entries as columns, because both are read with the same index.
HWND MakeList(HWND parent, int id, const std::vector<std::string>& columns, const int* widths, UINT dpi) {
    HWND list = CreateWindowExW(WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"",
                                WS_CHILD | WS_TABSTOP | WS_CLIPSIBLINGS | LVS_REPORT | LVS_OWNERDATA |
                                    LVS_SINGLESEL | LVS_SHOWSELALWAYS,
                                0, 0, 10, 10, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                GetModuleHandleW(nullptr), nullptr);
    ListView_SetExtendedListViewStyle(list, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    for (size_t i = 0; i < columns.size(); ++i) {
        // pszText is not const, so the caption needs a writable copy that lives until the column
        // is inserted.
        std::wstring caption = W(columns[i]);
        LVCOLUMNW c{};
        c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        c.pszText = caption.data();
        c.cx = Scaled(widths[i], dpi);
        c.iSubItem = static_cast<int>(i);
        ListView_InsertColumn(list, static_cast<int>(i), &c);
    }
    return list;
}

void AddItem(HMENU menu, int id, const std::string& caption) {
    AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(id), W(caption).c_str());
}

} // namespace

TMainWindow::TMainWindow(IMainFormHost& host) : FHost(host) {
    // The control classes must be registered before CreateWindowExW, since Build creates tabs,
    // lists and tooltip during that call. The date classes serve TTimingForm, which creates its
    // time pickers without registering them itself.
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LISTVIEW_CLASSES | ICC_TAB_CLASSES | ICC_DATE_CLASSES |
                                             ICC_BAR_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    RegisterFormClass(CLASS_NAME, &TMainWindow::WndProc);
    // There is no window to ask yet, so this dpi is a first guess for the initial size.
    const UINT dpi = WindowDpi(nullptr);
    // Only the close button in the title bar.
    CreateWindowExW(WS_EX_CONTROLPARENT, CLASS_NAME, W(host.Texts().Caption).c_str(),
                    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_CLIPCHILDREN, CW_USEDEFAULT,
                    CW_USEDEFAULT, Scaled(WIDTH, dpi), Scaled(HEIGHT, dpi), nullptr, nullptr,
                    GetModuleHandleW(nullptr), this);
    // The handle returned above is not kept: WndProc has already stored it in FWindow at
    // WM_NCCREATE.
    if (!FWindow) throw std::runtime_error("cannot create the main window: " + SystemMessage(GetLastError()));
    // The window may open on a monitor with another dpi than the guess. Created at 96 dpi it is
    // 602 by 290; on a 144 dpi monitor it is resized to 903 by 435. The resize sends WM_SIZE, so
    // Layout runs again.
    if (WindowDpi(FWindow) != dpi) {
        FDpi = WindowDpi(FWindow);
        SetWindowPos(FWindow, nullptr, 0, 0, Scaled(WIDTH, FDpi), Scaled(HEIGHT, FDpi),
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

TMainWindow::~TMainWindow() {
    // The tray icon was created for FWindow, so it goes while that window still exists.
    FTray.reset();
    if (FWindow) {
        // DestroyWindow sends more messages. With the pointer cleared, WndProc passes them to
        // DefWindowProcW instead of to an object that is being destroyed.
        SetWindowLongPtrW(FWindow, GWLP_USERDATA, 0);
        DestroyWindow(FWindow);
    }
    // The pop-up menus are not attached to the window, so destroying it does not free them.
    if (FTrayMenu) DestroyMenu(FTrayMenu);
    if (FUploadMenu) DestroyMenu(FUploadMenu);
    // The font goes last, after the controls that draw with it are gone.
    if (FFont) DeleteObject(FFont);
}

// Runs from WM_CREATE, before the first WM_SIZE, so Layout finds its controls in place. The order
// inside matters too: ApplyFont needs all four controls.
void TMainWindow::Build() {
    const TShellTexts& t = FHost.Texts();
    FDpi = WindowDpi(FWindow);
    pgcMain = CreateWindowExW(0, WC_TABCONTROLW, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_TABSTOP, 0,
                              0, 10, 10, FWindow, reinterpret_cast<HMENU>(IDC_PAGES),
                              GetModuleHandleW(nullptr), nullptr);
    int index = 0;
    for (const std::string* caption : {&t.UploadPage, &t.DownloadPage}) {
        std::wstring text = W(*caption);
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = text.data();
        TabCtrl_InsertItem(pgcMain, index++, &item);
    }
    lvUploadInfo = MakeList(FWindow, IDC_UPLOAD_LIST, t.UploadColumns, UPLOAD_WIDTHS, FDpi);
    lvDownLoad = MakeList(FWindow, IDC_DOWNLOAD_LIST, t.DownloadColumns, DOWNLOAD_WIDTHS, FDpi);
    // The lists lie over the page control's display area, above it.
    SetWindowPos(lvUploadInfo, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetWindowPos(lvDownLoad, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    // MakeList leaves both lists hidden. Showing this one matches the first tab, which a new tab
    // control has selected.
    ShowWindow(lvUploadInfo, SW_SHOW);

    // The selected row's message is its list's hint.
    FHint = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                            CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, FWindow, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    for (HWND list : {lvUploadInfo, lvDownLoad}) {
        TTTOOLINFOW tool{};
        tool.cbSize = sizeof tool;
        // The tool is the list itself, named by its handle. TTF_SUBCLASS lets the tooltip watch
        // the list's mouse messages without any relaying here.
        tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        tool.hwnd = FWindow;
        tool.uId = reinterpret_cast<UINT_PTR>(list);
        // The text is asked for with TTN_GETDISPINFOW when needed, so a new selection only has to
        // change FHintText.
        tool.lpszText = LPSTR_TEXTCALLBACKW;
        SendMessageW(FHint, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }
    // A maximum width also makes long messages wrap onto several lines.
    SendMessageW(FHint, TTM_SETMAXTIPWIDTH, 0, Scaled(400, FDpi));
    // Nothing is selected at the start; UpdateHint turns the tooltip on later.
    SendMessageW(FHint, TTM_ACTIVATE, FALSE, 0);

    FUploadMenu = CreatePopupMenu();
    AddItem(FUploadMenu, IDM_UPLOAD_COURSE, t.MenuUploadCourse);
    AddItem(FUploadMenu, IDM_UPLOAD_VIDEO, t.MenuUploadVideo);
    AddItem(FUploadMenu, IDM_BATCH_UPLOAD, t.MenuBatchUpload);
    AddItem(FUploadMenu, IDM_DELETE_INFO, t.MenuDelete);
    FTrayMenu = CreatePopupMenu();
    AddItem(FTrayMenu, IDM_SHOW_WINDOW, t.MenuShowWindow);
    AddItem(FTrayMenu, IDM_SETTING_PORT, t.MenuPortSetting);
    AddItem(FTrayMenu, IDM_OPEN_LOG, t.MenuOpenLog);
    AppendMenuW(FTrayMenu, MF_SEPARATOR, 0, nullptr);
    AddItem(FTrayMenu, IDM_TIMED_UPLOAD, t.MenuTimedUpload);
    AppendMenuW(FTrayMenu, MF_SEPARATOR, 0, nullptr);
    AddItem(FTrayMenu, IDM_SHOW_VERSION, t.MenuShowVersion);
    AddItem(FTrayMenu, IDM_EXIT, t.MenuExit);

    ApplyFont();
    // Rows the host already holds appear at once: a virtual list needs just their number.
    ListView_SetItemCountEx(lvUploadInfo, FHost.UploadCount(), 0);
    ListView_SetItemCountEx(lvDownLoad, FHost.DownLoadCount(), 0);
}

// Used at creation and after a dpi change. The old font is deleted only after the controls have
// the new one, because WM_SETFONT does not copy the font and they would go on drawing with a dead
// handle. On the first call there is no old font.
void TMainWindow::ApplyFont() {
    HFONT old = FFont;
    FFont = MessageFont(FDpi);
    for (HWND c : {pgcMain, lvUploadInfo, lvDownLoad, FHint})
        SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), TRUE);
    if (old) DeleteObject(old);
}

void TMainWindow::Layout() {
    RECT rc;
    GetClientRect(FWindow, &rc);
    MoveWindow(pgcMain, 0, 0, rc.right, rc.bottom, TRUE);
    // TabCtrl_AdjustRect turns the tab control's rectangle into the area below its tabs. Both
    // lists get that same area, so switching pages needs no new layout.
    RECT page = rc;
    TabCtrl_AdjustRect(pgcMain, FALSE, &page);
    for (HWND list : {lvUploadInfo, lvDownLoad})
        MoveWindow(list, page.left, page.top, page.right - page.left, page.bottom - page.top, TRUE);
    // For the last column this style takes the width that is left, so it has to follow the
    // MoveWindow that sets the list's new width.
    ListView_SetColumnWidth(lvUploadInfo, 4, LVSCW_AUTOSIZE_USEHEADER);
}

// May be called again after a failure: the TTrayIcon object is kept and only Add is repeated.
// Balloons stay queued until an Add succeeds here.
bool TMainWindow::CreateTrayIcon() {
    if (!FTray)
        FTray = std::make_unique<TTrayIcon>(FWindow, ProgramIcon(GetSystemMetrics(SM_CXSMICON)),
                                            FHost.Texts().Caption);
    if (!FTray->Add()) {
        WriteLog("Create Ico Fail!");
        return false;
    }
    std::vector<std::string> pending;
    // Emptied before the loop because ShowBalloon can append to FPendingBalloons, which would
    // break the iteration. The texts were logged when they were queued or earlier, hence true.
    pending.swap(FPendingBalloons);
    for (const auto& text : pending) ShowBalloon(text, true);
    return true;
}

void TMainWindow::ShowBalloon(const std::string& text, bool logged) {
    if (FTray && FTray->Added()) {
        FTray->ShowBalloon(FHost.Texts().Caption, text);
        return;
    }
    if (!logged) WriteLog(text);
    FPendingBalloons.push_back(text);
}

// The host must have changed its rows before calling this, since the count and the cells are read
// back from it here.
void TMainWindow::UploadRowChanged(int row, TRowChange change) {
    switch (change) {
    case TRowChange::Added:
        // Rows above the new one stay as they are, so the full repaint is suppressed and the rows
        // from the new one down are redrawn. With a row added at 2 in a list that now has 6, those
        // are rows 2 to 5.
        ListView_SetItemCountEx(lvUploadInfo, FHost.UploadCount(), LVSICF_NOSCROLL | LVSICF_NOINVALIDATEALL);
        ListView_RedrawItems(lvUploadInfo, row, FHost.UploadCount() - 1);
        break;
    case TRowChange::Removed:
        // The rows below move up, the selection with them.
        ListView_SetItemCountEx(lvUploadInfo, FHost.UploadCount(), LVSICF_NOSCROLL);
        InvalidateRect(lvUploadInfo, nullptr, FALSE);
        // The selected index may now belong to another task, so the hint is read again.
        UpdateHint(lvUploadInfo);
        break;
    case TRowChange::Changed:
    case TRowChange::Progress:
        ListView_RedrawItems(lvUploadInfo, row, row);
        // The hint shows the selected row's message, so changes to other rows leave it alone.
        if (row == SelectedRow(lvUploadInfo)) UpdateHint(lvUploadInfo);
        break;
    }
}

void TMainWindow::DownLoadRowsChanged() {
    ListView_SetItemCountEx(lvDownLoad, FHost.DownLoadCount(), LVSICF_NOSCROLL);
    InvalidateRect(lvDownLoad, nullptr, FALSE);
    UpdateHint(lvDownLoad);
}

int TMainWindow::SelectedRow(HWND list) const {
    // Gives -1 when nothing is selected. LVS_SINGLESEL allows at most one selected row, so the
    // first hit is the answer.
    return ListView_GetNextItem(list, -1, LVNI_SELECTED);
}

// Rereads the selected row's message into FHintText and switches the tooltip. The row is checked
// against the host's count because the control's selection can be out of step with the host's rows
// for a moment. An empty message turns the tooltip off too, even with a row selected.
void TMainWindow::UpdateHint(HWND list) {
    const int row = SelectedRow(list);
    std::string text;
    if (list == lvUploadInfo && row >= 0 && row < FHost.UploadCount()) text = FHost.UploadRow(row).Message;
    if (list == lvDownLoad && row >= 0 && row < FHost.DownLoadCount()) text = FHost.DownLoadRow(row).Message;
    FHintText = W(text);
    // Hints on while a row is selected, off when none is.
    SendMessageW(FHint, TTM_ACTIVATE, row >= 0 && !text.empty(), 0);
    SendMessageW(FHint, TTM_UPDATE, 0, 0);
}

// The pointer returned points into FCell and holds until the next call, so the caller has to copy
// the text at once. A row past the end or an unknown column gives an empty string.
const wchar_t* TMainWindow::Cell(HWND list, int row, int column) {
    std::string text;
    if (list == lvUploadInfo && row < FHost.UploadCount()) {
        const TUploadRow& r = FHost.UploadRow(row);
        // The order here is the column order of the list; index 2 is also the one that Notify
        // draws as a progress bar.
        const std::string* cells[] = {&r.Caption, &r.Target, &r.State, &r.Time, &r.Error};
        if (column >= 0 && column < 5) text = *cells[column];
    } else if (list == lvDownLoad && row < FHost.DownLoadCount()) {
        const TDownLoadRow& r = FHost.DownLoadRow(row);
        const std::string* cells[] = {&r.Caption, &r.State, &r.Time};
        if (column >= 0 && column < 3) text = *cells[column];
    }
    FCell = W(text);
    return FCell.c_str();
}

LRESULT TMainWindow::Notify(NMHDR* header) {
    HWND list = header->hwndFrom;
    if (header->hwndFrom == pgcMain && header->code == TCN_SELCHANGE) {
        ShowPage(TabCtrl_GetCurSel(pgcMain));
        return 0;
    }
    if (header->hwndFrom == FHint && header->code == TTN_GETDISPINFOW) {
        // The tooltip is handed a pointer, not a copy, so the text lives in a member that outlasts
        // this call.
        reinterpret_cast<NMTTDISPINFOW*>(header)->lpszText = FHintText.data();
        return 0;
    }
    if (list != lvUploadInfo && list != lvDownLoad) return 0;
    switch (header->code) {
    case LVN_GETDISPINFOW: {
        auto* di = reinterpret_cast<NMLVDISPINFOW*>(header);
        if ((di->item.mask & LVIF_TEXT) && di->item.pszText && di->item.cchTextMax > 0) {
            // wcsncpy writes no terminator when the text fills the space, so the last place is
            // kept for it. With cchTextMax 10, at most 9 characters are copied and the null goes
            // to index 9.
            std::wcsncpy(di->item.pszText, Cell(list, di->item.iItem, di->item.iSubItem),
                         static_cast<size_t>(di->item.cchTextMax) - 1);
            di->item.pszText[di->item.cchTextMax - 1] = L'\0';
        }
        return 0;
    }
    case LVN_ITEMCHANGED: {
        auto* nm = reinterpret_cast<NMLISTVIEW*>(header);
        // Sent for a row losing the selection as well as for one gaining it, so UpdateHint asks
        // the list for the current selection instead of using the row in the message.
        if (nm->uChanged & LVIF_STATE) UpdateHint(list);
        return 0;
    }
    case NM_DBLCLK:
        // A double click with no row selected passes -1, which EditTask has to accept.
        if (list == lvUploadInfo) FHost.EditTask(SelectedRow(lvUploadInfo));
        return 0;
    case NM_CUSTOMDRAW: {
        // The upload state "Upload 45%" is a progress bar with its text on it.
        auto* cd = reinterpret_cast<NMLVCUSTOMDRAW*>(header);
        if (list != lvUploadInfo) return CDRF_DODEFAULT;
        // Drawing is announced in stages, and each deeper stage comes only if the one before asks
        // for it: first the list, then the row, then the cell.
        if (cd->nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
        if (cd->nmcd.dwDrawStage == CDDS_ITEMPREPAINT) return CDRF_NOTIFYSUBITEMDRAW;
        const int row = static_cast<int>(cd->nmcd.dwItemSpec);
        int percent = 0;
        // Column 2 holds the state. A state that ProgressOfText does not read as progress is left
        // to the list's normal drawing.
        if (cd->nmcd.dwDrawStage != (CDDS_ITEMPREPAINT | CDDS_SUBITEM) || cd->iSubItem != 2 ||
            row >= FHost.UploadCount() || !ProgressOfText(FHost.UploadRow(row).State, percent))
            return CDRF_DODEFAULT;
        RECT cell;
        ListView_GetSubItemRect(list, row, 2, LVIR_BOUNDS, &cell);
        HDC dc = cd->nmcd.hdc;
        RECT bar = cell;
        InflateRect(&bar, -2, -2);
        // The whole cell is painted over, since the list's own drawing is skipped and old text
        // would show through.
        FillRect(dc, &cell, GetSysColorBrush(COLOR_WINDOW));
        FrameRect(dc, &bar, GetSysColorBrush(COLOR_BTNSHADOW));
        RECT done = bar;
        InflateRect(&done, -1, -1);
        // Multiplying before dividing keeps the integer result from dropping to 0 below 100%. A
        // cell 100 wide gives a bar of 96 and an inside of 94; at 45% the filled part is 94 * 45 /
        // 100 = 42.
        done.right = done.left + (done.right - done.left) * percent / 100;
        HBRUSH fill = CreateSolidBrush(RGB(6, 176, 37));
        FillRect(dc, &done, fill);
        // This brush is created at each drawing and must be deleted; those from GetSysColorBrush
        // belong to the system and must not be.
        DeleteObject(fill);
        const std::wstring text = W(FHost.UploadRow(row).State);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &bar,
                  DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
        return CDRF_SKIPDEFAULT;
    }
    default:
        return 0;
    }
}

// Serves both a click on a tab and calls from outside. TabCtrl_SetCurSel sends no TCN_SELCHANGE,
// so it does not lead back here, and the lists have to be switched explicitly.
void TMainWindow::ShowPage(int page) {
    TabCtrl_SetCurSel(pgcMain, page);
    ShowWindow(lvUploadInfo, page == 0 ? SW_SHOW : SW_HIDE);
    ShowWindow(lvDownLoad, page == 1 ? SW_SHOW : SW_HIDE);
}

int TMainWindow::Page() const {
    return TabCtrl_GetCurSel(pgcMain);
}

void TMainWindow::BringToFront() {
    // SW_SHOW would leave a minimized window minimized. Showing a hidden window sends
    // WM_SHOWWINDOW, which calls the host's FormShow.
    ShowWindow(FWindow, IsIconic(FWindow) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(FWindow);
    BringWindowToTop(FWindow);
}

void TMainWindow::Close() {
    SendMessageW(FWindow, WM_CLOSE, 0, 0);
}

void TMainWindow::PopupMenu1Popup() {
    // The port may not change under a running send; the entry comes back once it has ended.
    EnableMenuItem(FTrayMenu, IDM_SETTING_PORT, MF_BYCOMMAND | (FHost.Sending() ? MF_GRAYED : MF_ENABLED));
}

void TMainWindow::PopupTrayMenu(POINT at) {
    // The menu of a notification icon goes away on a click elsewhere only when its window is
    // in the foreground; the posted message lets the next click through.
    SetForegroundWindow(FWindow);
    // Returns after the menu has closed; the chosen entry arrives as WM_COMMAND. The alignment
    // flags open the menu above and to the left of the point.
    TrackPopupMenu(FTrayMenu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | TPM_RIGHTALIGN, at.x, at.y, 0, FWindow,
                   nullptr);
    PostMessageW(FWindow, WM_NULL, 0, 0);
}

void TMainWindow::PopupUploadMenu(POINT at) {
    TrackPopupMenu(FUploadMenu, TPM_RIGHTBUTTON, at.x, at.y, 0, FWindow, nullptr);
}

void TMainWindow::actOpenLogExecute() {
    const std::wstring folder = W(FHost.ProgramDir()) + L"\\Log";
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    // Without a folder of that name, or with a plain file in its place, the entry does nothing.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        ShellExecuteW(FWindow, nullptr, folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void TMainWindow::Command(int id) {
    switch (id) {
    case IDM_SHOW_WINDOW:
        BringToFront();
        break;
    case IDM_SETTING_PORT:
        // Refused while a send runs, whichever way the command came.
        if (!FHost.Sending()) FHost.SettingPort();
        break;
    case IDM_OPEN_LOG:
        actOpenLogExecute();
        break;
    case IDM_TIMED_UPLOAD:
        FHost.TimedUpload();
        break;
    case IDM_SHOW_VERSION:
        FHost.ShowVersion();
        break;
    case IDM_EXIT:
        // Set before the host is told, so a WM_CLOSE arriving during the exit does nothing.
        FExitRequested = true;
        ShowWindow(FWindow, SW_HIDE);
        FHost.Exit();
        break;
    case IDM_UPLOAD_COURSE:
        FHost.UploadCourse();
        break;
    case IDM_UPLOAD_VIDEO:
        FHost.UploadVideo();
        break;
    case IDM_BATCH_UPLOAD:
        FHost.BatchUpload();
        break;
    case IDM_DELETE_INFO:
        if (const int row = SelectedRow(lvUploadInfo); row >= 0) FHost.DeleteTask(row);
        break;
    default:
        break;
    }
}

// WM_NCCREATE carries the object passed to CreateWindowExW, and its pointer is stored with the
// window for later messages. Messages without a pointer, such as the WM_GETMINMAXINFO sent before
// it or those sent during the destructor, get the default handling.
LRESULT CALLBACK TMainWindow::WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
        auto* self = static_cast<TMainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        self->FWindow = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<TMainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    return self ? self->Handle(msg, wParam, lParam) : DefWindowProcW(hwnd, msg, wParam, lParam);
}

LRESULT TMainWindow::Handle(UINT msg, WPARAM wParam, LPARAM lParam) {
    // The tray icon sees messages first and may take them. FTray is null until CreateTrayIcon, so
    // messages during creation skip this.
    if (FTray && FTray->HandleMessage(msg, wParam, lParam)) return 0;
    switch (msg) {
    case WM_CREATE:
        Build();
        return 0;
    case WM_SIZE:
        Layout();
        return 0;
    case WM_DPICHANGED: {
        FDpi = HIWORD(wParam);
        // The new font comes before the resize, whose WM_SIZE lays the controls out. The rectangle
        // is the one Windows suggests for the new dpi.
        ApplyFont();
        const RECT* r = reinterpret_cast<const RECT*>(lParam);
        SetWindowPos(FWindow, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_NOTIFY:
        return Notify(reinterpret_cast<NMHDR*>(lParam));
    case WM_COMMAND:
        // Controls put their handle in lParam and accelerators put 1 in the high word, so both are
        // left out.
        if (HIWORD(wParam) == 0 && lParam == 0) Command(LOWORD(wParam)); // a menu's
        return 0;
    case WM_CONTEXTMENU:
        if (reinterpret_cast<HWND>(wParam) == lvUploadInfo) {
            // The signed macros matter: on a monitor left of or above the primary one the
            // coordinates are negative, which LOWORD and HIWORD would turn into large positive
            // numbers.
            POINT at{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            if (at.x == -1 && at.y == -1) { // from the keyboard: at the list's corner
                at = {Scaled(20, FDpi), Scaled(40, FDpi)};
                ClientToScreen(lvUploadInfo, &at);
            }
            PopupUploadMenu(at);
        }
        return 0;
    case WM_INITMENUPOPUP:
        // Arrives just before a menu is shown, so the port entry reflects the sending state at
        // that moment.
        if (reinterpret_cast<HMENU>(wParam) == FTrayMenu) PopupMenu1Popup();
        return 0;
    case TTrayIcon::CALLBACK_MESSAGE:
        switch (LOWORD(lParam)) {
        case WM_LBUTTONDBLCLK:
            BringToFront();
            break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU: {
            POINT at;
            GetCursorPos(&at);
            PopupTrayMenu(at);
            break;
        }
        default:
            break;
        }
        return 0;
    case WM_SHOWWINDOW:
        // The window is created without WS_VISIBLE, so this first happens at a later ShowWindow
        // and not inside the constructor.
        if (wParam) FHost.FormShow();
        return DefWindowProcW(FWindow, msg, wParam, lParam);
    case WM_CLOSE:
        // Closing hides; the program stays in the tray until the exit entry.
        if (!FExitRequested) ShowWindow(FWindow, SW_HIDE);
        // DefWindowProcW is not called for WM_CLOSE, because it would destroy the window.
        return 0;
    case WM_QUERYENDSESSION:
        // The window closes (hides) and never blocks the log-off.
        ShowWindow(FWindow, SW_HIDE);
        // Nothing is saved yet, since another program can still refuse the log-off; WM_ENDSESSION
        // then comes with wParam 0 and the program runs on.
        return TRUE;
    case WM_ENDSESSION:
        // The process may end as soon as this returns: the tasks are saved before.
        if (wParam) FHost.EndSession();
        return 0;
    default:
        return DefWindowProcW(FWindow, msg, wParam, lParam);
    }
}

} // namespace kastrel::client
