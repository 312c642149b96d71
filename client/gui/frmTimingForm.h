#pragma once
// TTimingForm: the daily upload window. The pickers are usable only while chkActive is set.
#include <QCheckBox>
#include <QDialog>
#include <QPushButton>
#include <QTimeEdit>

#include "client/upload/uTimedUpload.h"

namespace kastrel::client {

class TTimingForm : public QDialog {
    Q_OBJECT
public:
    TTimingForm(bool active, TTimeOfDay start, TTimeOfDay stop, QWidget* parent = nullptr);
    bool Active() const { return chkActive->isChecked(); }
    TTimeOfDay StartTime() const; // whole seconds
    TTimeOfDay StopTime() const;

    QCheckBox* chkActive;
    QTimeEdit *dtpStartTime, *dtpStopTime;
    QPushButton *btnOK, *btnCancel;
};

} // namespace kastrel::client
