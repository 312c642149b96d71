/*
 * Edits an on/off switch and two times of day, held as seconds since midnight. Build fills the
 * controls from the fields, Command keeps the time pickers enabled in step with the check box, and
 * Confirm copies the controls back to the fields.
 */
#include "client/win/frmTimingForm.h"

#include <commctrl.h>

#include "client/texts/uLanguage.h"
#include "client/win/frmWinIds.h"

namespace kastrel::client {

namespace {

// Splits the seconds into clock fields: 45296 gives hour 12, minute 754 % 60 = 34 and second 56.
void SetPicker(HWND picker, TTimeOfDay t) {
    SendMessageW(picker, DTM_SETFORMATW, 0, reinterpret_cast<LPARAM>(L"HH':'mm':'ss"));
    SYSTEMTIME st{};
    // The picker needs a valid date even though it shows just the time, so today's is used.
    GetLocalTime(&st);
    st.wHour = static_cast<WORD>(t / 3600);
    st.wMinute = static_cast<WORD>(t / 60 % 60);
    st.wSecond = static_cast<WORD>(t % 60);
    st.wMilliseconds = 0;
    SendMessageW(picker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&st));
}

// Hours, minutes and seconds only, as the setting keeps them.
TTimeOfDay PickerTime(HWND picker) {
    SYSTEMTIME st{};
    SendMessageW(picker, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&st));
    return st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
}

} // namespace

TTimingForm::TTimingForm(bool active, TTimeOfDay start, TTimeOfDay stop)
    : TWinForm(L"TTimingForm", LangText(67)), FActive(active), FStart(start), FStop(stop) {
    FFieldWidth = 160;
}

void TTimingForm::Build() {
    HWND check = AddCheck(LangText(68), IDC_ACTIVE);
    SendMessageW(check, BM_SETCHECK, FActive ? BST_CHECKED : BST_UNCHECKED, 0);
    FRows.push_back({nullptr, {check}, {1}});
    HWND start =
        AddControl(DATETIMEPICK_CLASSW, "", IDC_START_TIME, WS_TABSTOP | DTS_TIMEFORMAT | DTS_UPDOWN);
    HWND stop = AddControl(DATETIMEPICK_CLASSW, "", IDC_STOP_TIME, WS_TABSTOP | DTS_TIMEFORMAT | DTS_UPDOWN);
    SetPicker(start, FStart);
    SetPicker(stop, FStop);
    FRows.push_back({AddLabel(LangText(69)), {start}, {1}});
    FRows.push_back({AddLabel(LangText(70)), {stop}, {1}});
    FButtons = {AddButton(LangText(3), IDOK, true), AddButton(LangText(4), IDCANCEL)};
    // Needs the check box and both pickers to exist, so it comes last.
    EnablePickers();
}

void TTimingForm::EnablePickers() {
    const bool on = SendMessageW(Control(IDC_ACTIVE), BM_GETCHECK, 0, 0) == BST_CHECKED;
    EnableWindow(Control(IDC_START_TIME), on);
    EnableWindow(Control(IDC_STOP_TIME), on);
}

bool TTimingForm::Command(int id, int code) {
    // Other commands return false, as not handled here.
    if (id != IDC_ACTIVE || code != BN_CLICKED) return false;
    EnablePickers();
    return true;
}

bool TTimingForm::Confirm() {
    FActive = SendMessageW(Control(IDC_ACTIVE), BM_GETCHECK, 0, 0) == BST_CHECKED;
    // Disabled pickers are read too, so the times survive switching the timer off.
    FStart = PickerTime(Control(IDC_START_TIME));
    FStop = PickerTime(Control(IDC_STOP_TIME));
    return true;
}

} // namespace kastrel::client
