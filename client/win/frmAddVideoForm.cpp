/*
 * Shows the fields of one video file and gives back what the user leaves in them. Build puts
 * FValues into the controls, Command replaces the path by a picked file, and Confirm rebuilds
 * FValues from the controls. The record date is text in FValues but a SYSTEMTIME in the picker, so
 * Build parses it and Confirm formats it again.
 */
#include "client/win/frmAddVideoForm.h"

#include <commctrl.h>

#include <cstdio>

#include "client/texts/uLanguage.h"
#include "client/win/frmWinIds.h"
#include "client/win/uFolderPicker.h"

namespace kastrel::client {

TAddVideoForm::TAddVideoForm(TVideoDialogValues values)
    : TWinForm(L"TAddVideoForm", LangText(62)), FValues(std::move(values)) {
    FFieldWidth = 300;
}

void TAddVideoForm::Build() {
    FRows.push_back({AddLabel(LangText(23)),
                     {AddEdit(FValues.WebIP, IDC_SERVER_IP), AddLabel(":"),
                      AddEdit(FValues.WebPort, IDC_SERVER_PORT, ES_NUMBER)},
                     {3, 0, 1}});
    FRows.push_back({AddLabel(LangText(57)), {AddEdit(FValues.CourseName, IDC_COURSE_NAME)}, {1}});
    FRows.push_back({AddLabel(LangText(59)), {AddEdit(FValues.MainTeacher, IDC_TEACHER)}, {1}});
    FRows.push_back({AddLabel(LangText(58)), {AddEdit(FValues.RoomName, IDC_ROOM_NAME)}, {1}});
    FRows.push_back({AddLabel(LangText(60)), {AddEdit(FValues.Title, IDC_TITLE)}, {1}});
    // The record date in the user's long date format.
    HWND picker = AddControl(DATETIMEPICK_CLASSW, "", IDC_RECORD_DATE, WS_TABSTOP | DTS_LONGDATEFORMAT);
    SYSTEMTIME day{};
    int y = 0, m = 0, d = 0;
    // All three numbers must be read and month and day be in range, else the picker is left at its
    // own default, today. "2026-12-18" gives 2026, 12 and 18; an empty text gives no number, so
    // the test for 3 fails.
    if (std::sscanf(FValues.RecordDate.c_str(), "%4d-%2d-%2d", &y, &m, &d) == 3 && m >= 1 && m <= 12 &&
        d >= 1 && d <= 31) {
        day.wYear = static_cast<WORD>(y);
        day.wMonth = static_cast<WORD>(m);
        day.wDay = static_cast<WORD>(d);
        SendMessageW(picker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&day));
    }
    FRows.push_back({AddLabel(LangText(61)), {picker}, {1}});
    FRows.push_back({AddLabel(LangText(65)),
                     {AddEdit(FValues.CoursePath, IDC_COURSE_PATH)},
                     {1},
                     AddButton("...", IDC_BROWSE)});
    FButtons = {AddButton(LangText(26), IDOK, true), AddButton(LangText(27), IDCANCEL)};
}

bool TAddVideoForm::Command(int id, int code) {
    if (id != IDC_BROWSE || code != BN_CLICKED) return false;
    std::string file = ControlText(IDC_COURSE_PATH);
    if (PickFile(Handle(), VIDEO_FILTER_NAME, VIDEO_FILTER_PATTERNS, file))
        SetWindowTextUtf8(Control(IDC_COURSE_PATH), file);
    return true;
}

bool TAddVideoForm::Confirm() {
    SYSTEMTIME day{};
    SendMessageW(Control(IDC_RECORD_DATE), DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&day));
    char date[16];
    // Zero-padded to the form Build parses: 5 March 2026 becomes "2026-03-05".
    std::snprintf(date, sizeof date, "%04u-%02u-%02u", day.wYear, day.wMonth, day.wDay);
    // The order is that of the TVideoDialogValues fields, not of the rows: the date comes before
    // the title here, though the form shows it after.
    FValues = {ControlText(IDC_SERVER_IP), ControlText(IDC_SERVER_PORT), ControlText(IDC_COURSE_NAME),
               ControlText(IDC_TEACHER),   ControlText(IDC_ROOM_NAME),   date,
               ControlText(IDC_TITLE),     ControlText(IDC_COURSE_PATH)};
    return true;
}

} // namespace kastrel::client
