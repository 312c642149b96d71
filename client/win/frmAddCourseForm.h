#pragma once
// TAddCourseForm: one course folder with its CMS address, course and classroom names.
#include "client/upload/uManualTasks.h"
#include "client/win/frmWinKit.h"

namespace kastrel::client {

class TAddCourseForm : public TWinForm {
public:
    explicit TAddCourseForm(TCourseDialogValues values);
    // The values it was opened with, or after OK those confirmed.
    const TCourseDialogValues& Values() const { return FValues; }

protected:
    void Build() override;
    bool Command(int id, int code) override;
    bool Confirm() override;

private:
    TCourseDialogValues FValues;
};

} // namespace kastrel::client
