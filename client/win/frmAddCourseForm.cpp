/*
 * Shows the fields of one course folder and gives back what the user leaves in them. Build fills
 * the controls from FValues, Command serves the browse button, and Confirm reads the controls back
 * into FValues, which a cancelled dialog leaves as it was.
 */
#include "client/win/frmAddCourseForm.h"

#include "client/texts/uLanguage.h"
#include "client/win/frmWinIds.h"
#include "client/win/uFolderPicker.h"

namespace kastrel::client {

TAddCourseForm::TAddCourseForm(TCourseDialogValues values)
    : TWinForm(L"TAddCourseForm", LangText(22)), FValues(std::move(values)) {
    FFieldWidth = 300;
}

// The number list of a row pairs with its controls: in the first row 3 for the address, 0 for the
// colon, 1 for the port.
void TAddCourseForm::Build() {
    // The port field takes digits only; backspace stays.
    FRows.push_back({AddLabel(LangText(23)),
                     {AddEdit(FValues.WebIP, IDC_SERVER_IP), AddLabel(":"),
                      AddEdit(FValues.WebPort, IDC_SERVER_PORT, ES_NUMBER)},
                     {3, 0, 1}});
    FRows.push_back({AddLabel(LangText(57)), {AddEdit(FValues.CourseName, IDC_COURSE_NAME)}, {1}});
    FRows.push_back({AddLabel(LangText(58)), {AddEdit(FValues.RoomName, IDC_ROOM_NAME)}, {1}});
    FRows.push_back({AddLabel(LangText(25)),
                     {AddEdit(FValues.CoursePath, IDC_COURSE_PATH)},
                     {1},
                     AddButton("...", IDC_BROWSE)});
    FButtons = {AddButton(LangText(26), IDOK, true), AddButton(LangText(27), IDCANCEL)};
}

bool TAddCourseForm::Command(int id, int code) {
    if (id != IDC_BROWSE || code != BN_CLICKED) return false;
    // BrowseForFolder: starts at the path field's folder; a choice replaces the field.
    std::string folder = ControlText(IDC_COURSE_PATH);
    if (PickFolder(Handle(), "Select Courseware Path", folder))
        SetWindowTextUtf8(Control(IDC_COURSE_PATH), folder);
    // Also true after a cancelled choice: the click is dealt with and the field keeps its text.
    return true;
}

bool TAddCourseForm::Confirm() {
    // The order has to follow the fields of TCourseDialogValues.
    FValues = {ControlText(IDC_SERVER_IP), ControlText(IDC_SERVER_PORT), ControlText(IDC_COURSE_NAME),
               ControlText(IDC_ROOM_NAME), ControlText(IDC_COURSE_PATH)};
    return true;
}

} // namespace kastrel::client
