/*
 * Lets the user choose a folder or a file in the system's file dialog. Both pickers create the
 * dialog through COM, which must be initialised on the calling thread, add their options, let
 * StartAt set the first folder and leave showing and reading to Run. The caller's string is both
 * the start and the result, and a cancelled dialog does not change it.
 */
#include "client/win/uFolderPicker.h"

#include <shobjidl.h>

#include "client/win/frmWinKit.h"

namespace kastrel::client {

namespace {

// Holds one COM reference and releases it at the end of the scope. operator& hands out the raw
// slot for a call to fill, so use it while the pointer is still null.
template <class T> struct TComPtr {
    T* p = nullptr;
    ~TComPtr() {
        if (p) p->Release();
    }
    T** operator&() { return &p; }
    T* operator->() const { return p; }
};

// Opens the dialog at the folder of start (the folder itself when it is one), if it exists.
void StartAt(IFileDialog* dialog, const std::string& start, bool startIsFolder) {
    if (start.empty()) return;
    std::wstring folder = W(start);
    if (!startIsFolder) {
        // D:\video\a.mp4 starts in D:\video; a bare file name has no folder, so the dialog picks
        // its own.
        const size_t cut = folder.find_last_of(L"\\/");
        folder = cut == std::wstring::npos ? std::wstring() : folder.substr(0, cut);
    }
    TComPtr<IShellItem> item;
    if (!folder.empty() && SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_IShellItem,
                                                                 reinterpret_cast<void**>(&item))))
        dialog->SetFolder(item.p);
}

bool Run(IFileDialog* dialog, HWND owner, std::string& out) {
    if (FAILED(dialog->Show(owner))) return false; // cancelled
    TComPtr<IShellItem> item;
    if (FAILED(dialog->GetResult(&item))) return false;
    PWSTR path = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) return false;
    // A path that U cannot convert comes back empty and counts as no choice.
    out = U(path);
    CoTaskMemFree(path);
    return !out.empty();
}

} // namespace

bool PickFolder(HWND owner, const std::string& title, std::string& folder) {
    TComPtr<IFileDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileDialog,
                                reinterpret_cast<void**>(&dialog))))
        return false;
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // Added to the dialog's default options, not in place of them. FOS_FORCEFILESYSTEM keeps to
    // items that have the file path Run asks for.
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    dialog->SetTitle(W(title).c_str());
    StartAt(dialog.p, folder, true);
    return Run(dialog.p, owner, folder);
}

bool PickFile(HWND owner, const wchar_t* filterName, const wchar_t* filterPatterns, std::string& file) {
    TComPtr<IFileDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileDialog,
                                reinterpret_cast<void**>(&dialog))))
        return false;
    const COMDLG_FILTERSPEC filter{filterName, filterPatterns};
    dialog->SetFileTypes(1, &filter);
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST);
    StartAt(dialog.p, file, false);
    return Run(dialog.p, owner, file);
}

} // namespace kastrel::client
