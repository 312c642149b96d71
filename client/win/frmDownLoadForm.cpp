/*
 * Asks for the download root folder and accepts it in two stages. Each change of the path field
 * enables or disables the confirm button by whether the folder exists; Confirm then asks FHasRoom,
 * and FPath changes only when that agrees.
 */
#include "client/win/frmDownLoadForm.h"

#include "client/shell/uSavePathRule.h"
#include "client/texts/uLanguage.h"
#include "client/win/frmWinIds.h"
#include "client/win/uFolderPicker.h"

namespace kastrel::client {

TDownLoadForm::TDownLoadForm(std::string path, std::function<bool(const std::string&)> hasRoom)
    : TWinForm(L"TDownLoadForm", LangText(19)), FPath(std::move(path)), FHasRoom(std::move(hasRoom)) {
    FFieldWidth = 300;
    FTopMost = true;
}

void TDownLoadForm::Build() {
    FRows.push_back(
        {AddLabel(LangText(20)), {AddEdit(FPath, IDC_SAVE_PATH)}, {1}, AddButton("...", IDC_BROWSE)});
    FButtons = {AddButton(LangText(21), IDOK, true)};
    // Sets the button for the initial path; it has to come after both the field and the button are
    // made.
    edtSavePathChange();
}

void TDownLoadForm::edtSavePathChange() {
    const std::wstring text = W(ControlText(IDC_SAVE_PATH));
    const DWORD attributes = text.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(text.c_str());
    // The invalid value has all bits set, the directory bit too, so it needs its own test.
    EnableWindow(Control(IDOK),
                 attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
}

bool TDownLoadForm::Command(int id, int code) {
    if (id == IDC_SAVE_PATH && code == EN_CHANGE) {
        edtSavePathChange();
        return true;
    }
    // Writing the picked folder raises EN_CHANGE, which brings the button up to date through the
    // branch above.
    if (id == IDC_BROWSE && code == BN_CLICKED) {
        std::string folder = ControlText(IDC_SAVE_PATH);
        if (PickFolder(Handle(), "Select Save Path", folder))
            SetWindowTextUtf8(Control(IDC_SAVE_PATH), folder);
        return true;
    }
    return false;
}

bool TDownLoadForm::Confirm() {
    const std::string path = ControlText(IDC_SAVE_PATH);
    if (!IsWindowEnabled(Control(IDOK))) return false;
    if (!FHasRoom(path)) {
        FShowMessage(Handle(), SAVE_PATH_FULL_TEXT);
        return false;
    }
    FPath = path;
    return true;
}

} // namespace kastrel::client
