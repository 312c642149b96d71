#pragma once
// TAddVideoForm: one video file with its CMS address, names, title and record date.
#include "client/upload/uManualTasks.h"
#include "client/win/frmWinKit.h"

namespace kastrel::client {

// The file dialog's one filter: its name "*.*", its patterns the video types.
constexpr const wchar_t* VIDEO_FILTER_NAME = L"*.*";
constexpr const wchar_t* VIDEO_FILTER_PATTERNS =
    L"*.mp4;*.asf;*.flv;*.avi;*.wmv;*.mpg;*.vob;*.3gp;*.dat;*.mkv;*.mov";

class TAddVideoForm : public TWinForm {
public:
    // values.RecordDate "YYYY-MM-DD"; empty or unreadable: today.
    explicit TAddVideoForm(TVideoDialogValues values);
    const TVideoDialogValues& Values() const { return FValues; }

protected:
    void Build() override;
    bool Command(int id, int code) override;
    bool Confirm() override;

private:
    TVideoDialogValues FValues;
};

} // namespace kastrel::client
