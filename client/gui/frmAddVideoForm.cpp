/*
 * Collects the details of one video file: the constructor copies the given values into the fields,
 * and Values reads them back after the user confirms. The date passes through a picker and is text
 * again on the way out. Confirming checks nothing, so empty fields reach the caller.
 */
#include "client/gui/frmAddVideoForm.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>

#include "client/gui/frmFormKit.h"
#include "client/texts/uLanguage.h"

namespace kastrel::client {

TAddVideoForm::TAddVideoForm(const TVideoDialogValues& v, QWidget* parent) : QDialog(parent) {
    setWindowTitle(Q(LangText(62)));
    edtServerIP = new QLineEdit(Q(v.WebIP));
    edtServerPort = new QLineEdit(Q(v.WebPort));
    MakeDigitField(edtServerPort);
    edtCourseName = new QLineEdit(Q(v.CourseName));
    edtTeacherName = new QLineEdit(Q(v.MainTeacher));
    edtRoomName = new QLineEdit(Q(v.RoomName));
    RzDateTimePicker1 = new QDateEdit(QDate::fromString(Q(v.RecordDate), "yyyy-MM-dd"));
    // The long local format is for display only; Values formats the date itself, so the locale
    // never reaches the record.
    RzDateTimePicker1->setDisplayFormat(QLocale().dateFormat(QLocale::LongFormat));
    RzDateTimePicker1->setCalendarPopup(true);
    edtTitle = new QLineEdit(Q(v.Title));
    edtCoursePath = new QLineEdit(Q(v.CoursePath));
    btnBrowse = new QPushButton("...");
    btnOK = new QPushButton(Q(LangText(26)));
    btnCancel = new QPushButton(Q(LangText(27)));

    auto* grid = new QGridLayout;
    int row = 0;
    // Puts a label and its field on the current row; row advances only in the second statement, so
    // both share it.
    auto add = [&](int key, QWidget* field) {
        grid->addWidget(new QLabel(Q(LangText(key))), row, 0);
        grid->addWidget(field, row++, 1, 1, 2);
    };
    // The server and path rows are laid out by hand, because one holds a layout and the other a
    // third widget.
    grid->addWidget(new QLabel(Q(LangText(23))), row, 0);
    grid->addLayout(ServerRow(edtServerIP, edtServerPort), row++, 1, 1, 2);
    add(57, edtCourseName);
    add(59, edtTeacherName);
    add(58, edtRoomName);
    add(60, edtTitle);
    add(61, RzDateTimePicker1);
    grid->addWidget(new QLabel(Q(LangText(65))), row, 0);
    grid->addWidget(edtCoursePath, row, 1);
    grid->addWidget(btnBrowse, row++, 2);
    grid->addLayout(ButtonRow({btnOK, btnCancel}), row, 0, 1, 3);
    setLayout(grid);
    resize(440, sizeHint().height());

    connect(btnBrowse, &QPushButton::clicked, this, &TAddVideoForm::btnBrowseClick);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TAddVideoForm::btnBrowseClick() {
    // The dialog starts from the current path, and cancelling returns an empty string that leaves
    // the field alone.
    QString file = QFileDialog::getOpenFileName(this, QString(), edtCoursePath->text(), VIDEO_FILE_FILTER);
    if (!file.isEmpty()) edtCoursePath->setText(file);
}

// The order is that of the record, not of the screen: the date comes before the title here, while
// the form shows the title first.
TVideoDialogValues TAddVideoForm::Values() const {
    return {S(edtServerIP->text()),   S(edtServerPort->text()),
            S(edtCourseName->text()), S(edtTeacherName->text()),
            S(edtRoomName->text()),   S(RzDateTimePicker1->date().toString("yyyy-MM-dd")),
            S(edtTitle->text()),      S(edtCoursePath->text())};
}

} // namespace kastrel::client
