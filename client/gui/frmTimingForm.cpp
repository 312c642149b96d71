/*
 * Edits a start and a stop time together with a switch that enables both pickers. Times come in
 * and go out as seconds since midnight and are held as QTime between.
 */
#include "client/gui/frmTimingForm.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>

#include "client/gui/frmFormKit.h"
#include "client/texts/uLanguage.h"

namespace kastrel::client {

namespace {

QTimeEdit* MakePicker(TTimeOfDay t) {
    // 79200 gives 22:00:00. addSecs wraps at midnight, so 86400 would show as 00:00:00.
    auto* e = new QTimeEdit(QTime(0, 0).addSecs(t));
    e->setDisplayFormat("HH:mm:ss");
    return e;
}

// The inverse of MakePicker: 06:00:00 gives 21600, and the result lies between 0 and 86399.
TTimeOfDay SecondsOf(const QTimeEdit* e) {
    return QTime(0, 0).secsTo(e->time());
}

} // namespace

TTimingForm::TTimingForm(bool active, TTimeOfDay start, TTimeOfDay stop, QWidget* parent) : QDialog(parent) {
    setWindowTitle(Q(LangText(67)));
    chkActive = new QCheckBox(Q(LangText(68)));
    dtpStartTime = MakePicker(start);
    dtpStopTime = MakePicker(stop);
    btnOK = new QPushButton(Q(LangText(3)));
    btnCancel = new QPushButton(Q(LangText(4)));
    auto* grid = new QGridLayout;
    grid->addWidget(chkActive, 0, 0, 1, 2);
    grid->addWidget(new QLabel(Q(LangText(69))), 1, 0);
    grid->addWidget(dtpStartTime, 1, 1);
    grid->addWidget(new QLabel(Q(LangText(70))), 2, 0);
    grid->addWidget(dtpStopTime, 2, 1);
    grid->addLayout(ButtonRow({btnOK, btnCancel}), 3, 0, 1, 2);
    setLayout(grid);
    connect(chkActive, &QCheckBox::toggled, this, [this](bool on) {
        dtpStartTime->setEnabled(on);
        dtpStopTime->setEnabled(on);
    });
    chkActive->setChecked(active);
    // setChecked emits toggled only on a change, and a new box is unchecked: with active false the
    // handler does not run, so the pickers are disabled here.
    dtpStartTime->setEnabled(active);
    dtpStopTime->setEnabled(active);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

TTimeOfDay TTimingForm::StartTime() const {
    return SecondsOf(dtpStartTime);
}

TTimeOfDay TTimingForm::StopTime() const {
    return SecondsOf(dtpStopTime);
}

} // namespace kastrel::client
