/*
 * Opens the main window, its menus, the dialogs and the message boxes one after another over
 * sample rows and writes a picture of each. RunGallery drives it: TSampleHost feeds the main
 * window, and TGallery saves and counts the pictures. Windows that return at once go through Save
 * or SaveForm; those that hold the caller in their own modal loop go through SaveModal, which
 * leaves its order in gPending for a timer to carry out. The language table has to be filled
 * before, since captions and file names are taken from it.
 */
#include "client/win/frmGallery.h"

#include <cstdio>
#include <functional>

#include "client/shell/uSavePathRule.h"
#include "client/texts/uLanguage.h"
#include "client/win/frmAddCourseForm.h"
#include "client/win/frmAddVideoForm.h"
#include "client/win/frmDownLoadForm.h"
#include "client/win/frmMainForm.h"
#include "client/win/frmSettingPortForm.h"
#include "client/win/frmTimingForm.h"
#include "client/win/frmUpdateInfoForm.h"
#include "client/win/frmWinKit.h"
#include "client/win/uPngFile.h"
#include "client/win/uVersionResource.h"
#include "common/uLog.h"

namespace kastrel::client {

namespace {

// The captions the shell gives the main window (no LogoTitle).
TShellTexts SampleTexts() {
    TShellTexts t;
    t.Caption = LangText(5);
    t.UploadPage = LangText(6);
    t.DownloadPage = LangText(7);
    // The order of the keys is the order of the columns.
    for (int key : {8, 9, 10, 11, 63}) t.UploadColumns.push_back(LangText(key));
    for (int key : {12, 13, 14}) t.DownloadColumns.push_back(LangText(key));
    t.MenuPortSetting = LangText(15);
    t.MenuOpenLog = LangText(16);
    t.MenuDelete = LangText(51);
    t.MenuTimedUpload = LangText(67);
    t.MenuExit = LangText(17);
    t.MenuUploadCourse = LangText(18);
    t.MenuUploadVideo = LangText(64);
    t.MenuShowVersion = LangText(52);
    t.MenuBatchUpload = LangText(71);
    t.MenuShowWindow = LangText(48);
    return t;
}

// Answers the main window from fixed rows, one upload for each of four states: succeeded,
// uploading, failed and waiting. The commands do nothing, so nothing the window calls while it is
// being pictured starts a task or opens a dialog.
class TSampleHost : public IMainFormHost {
public:
    TSampleHost() : FTexts(SampleTexts()) {
        const TStateTexts s = StateTextsFrom(LanguageTable());
        auto up = [](std::string caption, std::string state, std::string time, std::string error,
                     std::string message) {
            TUploadRow r;
            r.Caption = std::move(caption);
            r.Target = "10.0.0.5:80";
            r.State = std::move(state);
            r.Time = std::move(time);
            r.Error = std::move(error);
            r.Message = std::move(message);
            return r;
        };
        FUploads = {up("D:\\Rec\\Course1", s.Succeeded + " 100%", "2026-12-18 08:00:05", "Null", s.Succeeded),
                    up("D:\\Rec\\Course2", s.Uploading + " 45%", "2026-12-18 10:00:05", "Null", ""),
                    up("D:\\Rec\\Course3", s.Failed, "2026-12-18 09:30:12", s.ConnectFail, s.ConnectFail),
                    up("D:\\Rec\\Course4", s.Waiting, "", "Null", "")};
        TDownLoadRow d1, d2;
        d1.Caption = "D:\\Courses";
        d1.State = s.Downloading + " 62%";
        d1.Time = "10:12:40";
        d2.Caption = "D:\\Courses";
        d2.State = s.DownWaiting;
        FDownLoads = {d1, d2};
    }
    const TShellTexts& Texts() const override { return FTexts; }
    int UploadCount() const override { return static_cast<int>(FUploads.size()); }
    // A row outside the list throws std::out_of_range.
    const TUploadRow& UploadRow(int row) const override { return FUploads.at(static_cast<size_t>(row)); }
    int DownLoadCount() const override { return static_cast<int>(FDownLoads.size()); }
    const TDownLoadRow& DownLoadRow(int row) const override {
        return FDownLoads.at(static_cast<size_t>(row));
    }
    bool Sending() const override { return false; }
    std::string ProgramDir() const override { return "."; }
    void UploadCourse() override {}
    void UploadVideo() override {}
    void BatchUpload() override {}
    void DeleteTask(int) override {}
    void EditTask(int) override {}
    void SettingPort() override {}
    void TimedUpload() override {}
    void ShowVersion() override {}
    void FormShow() override {}
    void Exit() override {}
    void EndSession() override {}

private:
    TShellTexts FTexts;
    std::vector<TUploadRow> FUploads;
    std::vector<TDownLoadRow> FDownLoads;
};

// Runs the messages that are there, then lets the window system put the drawing on the
// screen before it is read back.
void Settle() {
    // Runs for the whole 300 ms even when no message comes. The wait below ends on new input or
    // after 20 ms, so the time limit is looked at again soon.
    const ULONGLONG until = GetTickCount64() + 300;
    MSG msg;
    while (GetTickCount64() < until) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

class TGallery;
// The picture a modal loop's timer is to take.
struct TPending {
    // Null means no picture is wanted; a timer that fires then does nothing.
    TGallery* gallery = nullptr;
    std::string name;
    // Not copied: it must outlive the modal loop, as the string literals passed here do.
    const wchar_t* cls = nullptr;
    std::wstring caption;
};
// A thread timer's callback gets no pointer of the caller's, so the order is passed through this
// global, one at a time.
TPending gPending;

class TGallery {
public:
    explicit TGallery(std::string dir) : FDir(std::move(dir)) {
        // The upload page's caption tells which language is loaded; the result becomes part of
        // each file name.
        FLang = LangText(6) == "上传" ? "zh" : "en";
        // The result is not looked at: the folder may already exist, and if it cannot be made,
        // each Save reports its own failure.
        CreateDirectoryW(W(FDir).c_str(), nullptr);
    }
    void Save(HWND window, const std::string& name) {
        RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
        Settle();
        // With folder C:\Shots and English texts, "main-upload" becomes
        // C:\Shots\dispatra-en-main-upload.png.
        const std::string file = FDir + "\\dispatra-" + FLang + "-" + name + ".png";
        std::string error;
        if (SaveWindowPng(window, file, error)) {
            // Counts written files only; a failure is reported and the run goes on with the next
            // window.
            ++FCount;
        } else {
            WriteLog("Screenshot not written: " + file + ": " + error);
            std::fprintf(stderr, "screenshot not written: %s: %s\n", file.c_str(), error.c_str());
        }
    }
    void SaveForm(TWinForm& form, HWND owner, const std::string& name) {
        form.Open(owner);
        SetForegroundWindow(form.Handle());
        Save(form.Handle(), name);
        // Hidden, not destroyed: RunGallery later uses the handles of two of these forms as owners
        // of message boxes.
        ShowWindow(form.Handle(), SW_HIDE);
    }
    // A window that runs its own modal loop (a menu, a message box): taken from a timer of
    // that loop once it is up, then closed.
    void SaveModal(const std::string& name, const wchar_t* cls, const std::wstring& caption,
                   const std::function<void()>& open) {
        gPending = {this, name, cls, caption};
        // The timer must be set before open(), which does not return until the menu or box is
        // closed.
        SetTimer(nullptr, 0, 300, &TGallery::TakeModal);
        open();
        // A timer still pending when open() has returned finds no gallery and takes nothing.
        gPending.gallery = nullptr;
    }
    int Count() const { return FCount; }

private:
    static void CALLBACK TakeModal(HWND, UINT, UINT_PTR id, DWORD) {
        // Stopped first, because Save handles messages for about 300 ms, the timer's own period,
        // and a second tick would enter here again.
        KillTimer(nullptr, id);
        TPending p = gPending;
        if (!p.gallery) return;
        // An empty caption matches any title, as the menus need; a message box is found by its
        // class and exact title.
        HWND w = FindWindowW(p.cls, p.caption.empty() ? nullptr : p.caption.c_str());
        if (w) p.gallery->Save(w, p.name);
        if (!w) std::fprintf(stderr, "screenshot not taken: %s: no window\n", p.name.c_str());
        // "#32768" is the system's menu class, which EndMenu closes; a message box gets the
        // command of its OK button instead, posted so that it is handled after this callback.
        if (std::wstring(p.cls) == L"#32768")
            EndMenu();
        else if (w)
            PostMessageW(w, WM_COMMAND, IDOK, 0);
    }

    std::string FDir, FLang;
    int FCount = 0;
};

} // namespace

int RunGallery(const std::string& dir) {
    // Declared before the window, so that it is destroyed after it.
    TSampleHost host;
    TMainWindow w(host);
    TGallery g(dir);
    SetWindowPos(w.Handle(), nullptr, 40, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    w.BringToFront();
    // Row 1 counts from 0: the second task, the one at 45%, is shown selected.
    ListView_SetItemState(w.lvUploadInfo, 1, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    w.ShowPage(0);
    g.Save(w.Handle(), "main-upload");
    w.ShowPage(1);
    g.Save(w.Handle(), "main-download");
    w.ShowPage(0);

    RECT rc;
    // Read after the window was moved, since both menus are placed from it: with its corner at
    // 40,40 the upload menu opens at 160,140.
    GetWindowRect(w.Handle(), &rc);
    g.SaveModal("upload-menu", L"#32768", L"", [&] { w.PopupUploadMenu({rc.left + 120, rc.top + 100}); });
    g.SaveModal("tray-menu", L"#32768", L"", [&] {
        SetForegroundWindow(w.Handle());
        TrackPopupMenu(w.TrayMenu(), TPM_RIGHTBUTTON, rc.left + 200, rc.top + 60, 0, w.Handle(), nullptr);
    });

    const TCourseDialogValues course{"127.0.0.1", "80", "Room1", "Room1", "D:\\Rec\\Course1"};
    TAddCourseForm addCourse(course);
    g.SaveForm(addCourse, w.Handle(), "add-course");
    TAddVideoForm addVideo({"127.0.0.1", "80", "Room1", "Teacher", "Room1", "2026-12-18", "Kastrel",
                            "D:\\Rec\\Course1\\Video1.mp4"});
    g.SaveForm(addVideo, w.Handle(), "add-video");
    TUpdateInfoForm update("10.0.0.5", "80");
    g.SaveForm(update, w.Handle(), "update-info");
    // 79200 and 21600 seconds: a window from 22:00 to 06:00, across midnight.
    TTimingForm timing(true, 22 * 3600, 6 * 3600);
    g.SaveForm(timing, w.Handle(), "timing");
    TSettingPortForm port("1010", "9900");
    g.SaveForm(port, w.Handle(), "setting-port");
    // An existing folder, so that the confirm button shows enabled.
    TDownLoadForm down("C:\\windows", [](const std::string&) { return true; });
    g.SaveForm(down, w.Handle(), "download-path");

    const std::string version = "Ver:" + ResourceVersionText();
    // The title given to SaveModal and the one the box gets must be the same text, or the timer
    // does not find the box.
    g.SaveModal("version", L"#32770", W(INSTANCE_TITLE),
                [&] { MessageBoxUtf8(w.Handle(), INSTANCE_TITLE, version, MB_ICONINFORMATION); });
    g.SaveModal("update-info-refused", L"#32770", W(LangText(66)),
                [&] { MessageBoxUtf8(update.Handle(), LangText(66), LangText(54), MB_ICONWARNING); });
    g.SaveModal("download-path-refused", L"#32770", W(LangText(19)),
                [&] { MessageBoxUtf8(down.Handle(), LangText(19), SAVE_PATH_FULL_TEXT, MB_ICONWARNING); });
    return g.Count();
}

} // namespace kastrel::client
