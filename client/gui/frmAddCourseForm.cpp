/*
 * Shows the values of one course in editable fields and gives them back as the same kind of
 * record. The constructor fills the fields and wires the buttons; the caller runs the dialog and
 * reads Values afterwards. No field is checked on confirmation.
 */
#include "client/gui/frmAddCourseForm.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>

#include "client/gui/frmFormKit.h"
#include "client/texts/uLanguage.h"

namespace kastrel::client {

TAddCourseForm::TAddCourseForm(const TCourseDialogValues& v, QWidget* parent) : QDialog(parent) {
    setWindowTitle(Q(LangText(22)));
    edtServerIP = new QLineEdit(Q(v.WebIP));
    edtServerPort = new QLineEdit(Q(v.WebPort));
    MakeDigitField(edtServerPort);
    edtCourseName = new QLineEdit(Q(v.CourseName));
    edtRoomName = new QLineEdit(Q(v.RoomName));
    edtCoursePath = new QLineEdit(Q(v.CoursePath));
    btnBrowse = new QPushButton("...");
    btnOK = new QPushButton(Q(LangText(26)));
    btnCancel = new QPushButton(Q(LangText(27)));

    // Three columns: fields span the last two, except the path, which leaves the third to its
    // browse button.
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(Q(LangText(23))), 0, 0);
    grid->addLayout(ServerRow(edtServerIP, edtServerPort), 0, 1, 1, 2);
    grid->addWidget(new QLabel(Q(LangText(57))), 1, 0);
    grid->addWidget(edtCourseName, 1, 1, 1, 2);
    grid->addWidget(new QLabel(Q(LangText(58))), 2, 0);
    grid->addWidget(edtRoomName, 2, 1, 1, 2);
    grid->addWidget(new QLabel(Q(LangText(25))), 3, 0);
    grid->addWidget(edtCoursePath, 3, 1);
    grid->addWidget(btnBrowse, 3, 2);
    grid->addLayout(ButtonRow({btnOK, btnCancel}), 4, 0, 1, 3);
    // From here the dialog is the parent of the widgets in the grid and deletes them with itself.
    setLayout(grid);
    resize(420, sizeHint().height());

    connect(btnBrowse, &QPushButton::clicked, this, &TAddCourseForm::btnBrowseClick);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TAddCourseForm::btnBrowseClick() {
    // BrowseForFolder: starts at the path field's folder; a choice replaces the field.
    QString dir = QFileDialog::getExistingDirectory(this, "Select Courseware Path", edtCoursePath->text());
    // A cancelled chooser returns an empty string, which must not clear the path already entered.
    if (!dir.isEmpty()) edtCoursePath->setText(dir);
}

TCourseDialogValues TAddCourseForm::Values() const {
    // The braces fill the record by position, so this order must follow its declaration.
    return {S(edtServerIP->text()), S(edtServerPort->text()), S(edtCourseName->text()),
            S(edtRoomName->text()), S(edtCoursePath->text())};
}

} // namespace kastrel::client
