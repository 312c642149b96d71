#pragma once
// What every native window of Dispatra stands on: UTF-8 texts at the W functions, the
// window's DPI and the system's message font at it, and TWinForm, a dialog window of a class
// of its own (so that a test finds it by class and caption) laid out in rows of a label and
// its fields, shown modally over its owner or, for pictures and tests, left open.
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace kastrel::client {

std::wstring W(const std::string& utf8);
std::string U(const std::wstring& utf16);
std::string WindowText(HWND window);
void SetWindowTextUtf8(HWND window, const std::string& text);

// Dots per inch of a window (of the system before it exists); 96 is 100 %.
UINT WindowDpi(HWND window);
inline int Scaled(int px, UINT dpi) {
    return MulDiv(px, static_cast<int>(dpi), 96);
}
// The system's message font at that DPI: the UI font, which the system links to its Chinese
// face on a Chinese system.
HFONT MessageFont(UINT dpi);
// The width of a text in a font.
int TextWidth(HFONT font, const std::string& text);

// Registers a window class once per process; the class name is the form's name.
void RegisterFormClass(const wchar_t* name, WNDPROC proc, HICON icon = nullptr);
HICON ProgramIcon(int size);

// A message box over owner, in UTF-8; the icon is one of MB_ICONINFORMATION and friends.
void MessageBoxUtf8(HWND owner, const std::string& caption, const std::string& text, UINT icon);

class TWinForm {
public:
    TWinForm(const wchar_t* className, std::string caption);
    virtual ~TWinForm();
    TWinForm(const TWinForm&) = delete;
    TWinForm& operator=(const TWinForm&) = delete;

    // Modal over owner (disabled meanwhile); true when it closed with OK. The main loop's
    // timers and posted calls go on while it is open.
    bool ShowModal(HWND owner);
    // Open without waiting (pictures, tests); Close ends it.
    void Open(HWND owner);
    HWND Handle() const { return FWindow; }
    bool Confirmed() const { return FResult; }
    HWND Control(int id) const { return GetDlgItem(FWindow, id); }
    std::string ControlText(int id) const { return WindowText(Control(id)); }

    // How a form shows a refusal (a message box); tests replace it.
    std::function<void(HWND form, const std::string& text)> FShowMessage;

protected:
    // Creates the controls (the layout follows).
    virtual void Build() = 0;
    // A command of a control; OK and Cancel close the form unless handled here.
    virtual bool Command(int id, int code);
    // OK pressed: the form takes its fields' values; false keeps it open.
    virtual bool Confirm() { return true; }
    void Close(bool confirmed);

    HWND AddLabel(const std::string& text, int id = 0);
    HWND AddEdit(const std::string& text, int id, DWORD style = 0);
    HWND AddButton(const std::string& text, int id, bool isDefault = false);
    HWND AddCheck(const std::string& text, int id);
    HWND AddControl(const wchar_t* cls, const std::string& text, int id, DWORD style);

    // One row: a label (or none) and the fields after it, each with a share of the field
    // column; a browse button sits at the end of the row.
    struct TRow {
        HWND Label = nullptr;
        std::vector<HWND> Fields;
        std::vector<int> Shares; // one per field, 0: as wide as its text
        HWND Browse = nullptr;
    };
    std::vector<TRow> FRows;
    std::vector<HWND> FButtons; // the foot of the form, right-aligned, the first the default
    int FFieldWidth = 240;      // of the field column at 96 dpi
    bool FTopMost = false;

private:
    static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT msg, WPARAM wParam, LPARAM lParam);
    void Create(HWND owner);
    void Layout(bool resize);

    const wchar_t* FClass;
    std::string FCaption;
    HWND FWindow = nullptr;
    HWND FOwner = nullptr;
    HFONT FFont = nullptr;
    UINT FDpi = 96;
    bool FDone = false;
    bool FModal = false;
    bool FResult = false;
    int FDefaultId = IDOK;
};

} // namespace kastrel::client
