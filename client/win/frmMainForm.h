#pragma once
// Dispatra's native main window: the upload and download pages (list views in virtual mode:
// they ask the rows for the cells they draw), the upload list's pop-up menu, the tray icon
// with its menu and balloons. Closing hides the window; only the exit entry (or the end of
// the session) ends the program.
#include <windows.h>

#include <commctrl.h>

#include <memory>
#include <string>
#include <vector>

#include "client/download/uDownLoadRows.h"
#include "client/shell/uShellTexts.h"
#include "client/upload/uTaskList.h"
#include "client/win/uTrayIcon.h"

namespace kastrel::client {

// What the window shows and what its menus do: the shell behind it, or sample rows.
class IMainFormHost {
public:
    virtual ~IMainFormHost() = default;
    virtual const TShellTexts& Texts() const = 0;
    virtual int UploadCount() const = 0;
    virtual const TUploadRow& UploadRow(int row) const = 0;
    virtual int DownLoadCount() const = 0;
    virtual const TDownLoadRow& DownLoadRow(int row) const = 0;
    virtual bool Sending() const = 0;           // a network send runs: no port change
    virtual std::string ProgramDir() const = 0; // its "Log" folder is the log entry's
    virtual void UploadCourse() = 0;            // actUploadCourse
    virtual void UploadVideo() = 0;             // actUploadVideo
    virtual void BatchUpload() = 0;             // N4
    virtual void DeleteTask(int row) = 0;       // actdeleteInfo
    virtual void EditTask(int row) = 0;         // double click; -1: no row
    virtual void SettingPort() = 0;             // actSettingPort
    virtual void TimedUpload() = 0;             // N1
    virtual void ShowVersion() = 0;             // mniShowVer
    virtual void FormShow() = 0;                // each showing
    virtual void Exit() = 0;                    // the exit entry: the program ends
    virtual void EndSession() = 0;              // the session ends: tasks saved, engines stopped
};

class TMainWindow {
public:
    static constexpr const wchar_t* CLASS_NAME = L"TMainForm"; // the window class
    static constexpr int WIDTH = 602, HEIGHT = 290;            // at 96 dpi

    explicit TMainWindow(IMainFormHost& host);
    ~TMainWindow();
    TMainWindow(const TMainWindow&) = delete;
    TMainWindow& operator=(const TMainWindow&) = delete;

    HWND Handle() const { return FWindow; }
    // Adds the tray icon; false (and "Create Ico Fail!" logged) when the shell has no
    // notification area yet: the icon comes when Explorer announces it.
    bool CreateTrayIcon();
    TTrayIcon* Tray() { return FTray.get(); }

    // The rows changed: one upload row, or the download list as a whole.
    void UploadRowChanged(int row, TRowChange change);
    void DownLoadRowsChanged();

    // At the tray icon; before it exists the text is kept (and logged unless logged already)
    // until the icon comes.
    void ShowBalloon(const std::string& text, bool logged = false);
    void BringToFront();
    void ShowPage(int page); // 0 upload, 1 download
    int Page() const;
    // The window's own close: hides unless the exit entry asked.
    void Close();

    // The two menus, at a point of the screen (the gallery and tests open them too).
    void PopupUploadMenu(POINT at);
    void PopupTrayMenu(POINT at);
    HMENU TrayMenu() const { return FTrayMenu; }
    HMENU UploadMenu() const { return FUploadMenu; }

    HWND pgcMain = nullptr, lvUploadInfo = nullptr, lvDownLoad = nullptr;

private:
    static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT msg, WPARAM wParam, LPARAM lParam);
    void Build();
    void Layout();
    void ApplyFont();
    LRESULT Notify(NMHDR* header);
    void Command(int id);
    void PopupMenu1Popup();
    int SelectedRow(HWND list) const;
    void UpdateHint(HWND list);
    const wchar_t* Cell(HWND list, int row, int column);
    void actOpenLogExecute();

    IMainFormHost& FHost;
    HWND FWindow = nullptr;
    HWND FHint = nullptr; // the tooltip that shows the selected row's message
    HFONT FFont = nullptr;
    UINT FDpi = 96;
    HMENU FTrayMenu = nullptr, FUploadMenu = nullptr;
    std::unique_ptr<TTrayIcon> FTray;
    bool FExitRequested = false;
    std::vector<std::string> FPendingBalloons;
    std::wstring FCell;     // the text of the cell the list last asked for
    std::wstring FHintText; // the tooltip's text
};

} // namespace kastrel::client
