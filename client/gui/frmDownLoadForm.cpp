/*
 * Asks for the download root in two stages. Each change of the path only tests that the folder
 * exists, which enables the confirm button; free space is measured when that button is clicked.
 * Measuring and the refusal message go through replaceable functions.
 */
#include "client/gui/frmDownLoadForm.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "client/shell/uSavePathRule.h"
#include "client/texts/uLanguage.h"

namespace kastrel::client {

TDownLoadForm::TDownLoadForm(QWidget* parent) : QDialog(parent), FDiskFree(SavePathFreeBytes) {
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setWindowTitle(Q(LangText(19)));
    lblSavePath = new QLabel(Q(LangText(20)));
    edtSavePath = new QLineEdit;
    btnSavePath = new QPushButton("...");
    btnCancel = new QPushButton(Q(LangText(21)));
    // The path starts empty, so confirming stays off until edtSavePathChange finds a folder.
    btnCancel->setEnabled(false);
    auto* row = new QHBoxLayout;
    row->addWidget(lblSavePath);
    row->addWidget(edtSavePath, 1);
    row->addWidget(btnSavePath);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnCancel);
    auto* box = new QVBoxLayout;
    box->addLayout(row);
    box->addLayout(buttons);
    setLayout(box);
    resize(420, sizeHint().height());
    // textChanged also fires for setText, so a browsed folder passes the same test as a typed one.
    connect(edtSavePath, &QLineEdit::textChanged, this, &TDownLoadForm::edtSavePathChange);
    connect(btnSavePath, &QPushButton::clicked, this, &TDownLoadForm::btnSavePathClick);
    connect(btnCancel, &QPushButton::clicked, this, &TDownLoadForm::btnCancelClick);
}

void TDownLoadForm::edtSavePathChange() {
    QString text = edtSavePath->text();
    btnCancel->setEnabled(!text.isEmpty() && QDir(text).exists());
}

void TDownLoadForm::btnSavePathClick() {
    QString dir = QFileDialog::getExistingDirectory(this, "Select Save Path", edtSavePath->text());
    if (!dir.isEmpty()) edtSavePath->setText(dir);
}

void TDownLoadForm::btnCancelClick() {
    // The figure is stored before the decision, so it can be read after a refusal too.
    FFreeBytes = FDiskFree(S(edtSavePath->text()));
    if (SavePathHasRoom(FFreeBytes)) {
        accept();
        return;
    }
    // The dialog stays open, and the user can choose another folder.
    FShowMessage(this, SAVE_PATH_FULL_TEXT);
}

} // namespace kastrel::client
