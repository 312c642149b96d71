/*
 * Builds the small dialog that asks for the upload port. It stores nothing itself: the caller runs
 * it and, once it is accepted, reads the text of edtUploadPort.
 */
#include "server/gui/frmSettingPortForm.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpressionValidator>

namespace kastrel::server {

// port is only the text shown at first. The validator limits characters, not the value, so empty
// text or 99999 can be accepted and the caller has to judge the result.
TSettingPortForm::TSettingPortForm(int port, QWidget* parent) : QDialog(parent) {
    setWindowTitle("Setting");
    edtUploadPort = new QLineEdit(QString::number(port));
    // Only 0 to 9 and backspace; every other key is dropped.
    edtUploadPort->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edtUploadPort));
    btnOK = new QPushButton("OK");
    btnCancel = new QPushButton("Cancel");
    btnOK->setDefault(true);
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel("Upload Port："), 0, 0);
    grid->addWidget(edtUploadPort, 0, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    grid->addLayout(buttons, 1, 0, 1, 2);
    // Gives the dialog ownership of the fields, labels and buttons, which were created without a
    // parent.
    setLayout(grid);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

} // namespace kastrel::server
