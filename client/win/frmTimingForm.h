#pragma once
// TTimingForm: the daily upload window. The two time pickers are usable only while the box
// is ticked.
#include "client/upload/uTimedUpload.h"
#include "client/win/frmWinKit.h"

namespace kastrel::client {

class TTimingForm : public TWinForm {
public:
    TTimingForm(bool active, TTimeOfDay start, TTimeOfDay stop);
    bool Active() const { return FActive; }
    TTimeOfDay StartTime() const { return FStart; }
    TTimeOfDay StopTime() const { return FStop; }

protected:
    void Build() override;
    bool Command(int id, int code) override;
    bool Confirm() override;

private:
    void EnablePickers();
    bool FActive;
    TTimeOfDay FStart, FStop;
};

} // namespace kastrel::client
