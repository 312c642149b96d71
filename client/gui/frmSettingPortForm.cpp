/*
 * Lays out the two port fields above the OK and cancel buttons. Nothing is checked on OK, so the
 * caller reads the texts from the public fields just as they were typed.
 */
#include "client/gui/frmSettingPortForm.h"

#include <QGridLayout>
#include <QHBoxLayout>

#include "client/gui/frmFormKit.h"
#include "client/texts/uLanguage.h"

namespace kastrel::client {

TSettingPortForm::TSettingPortForm(const std::string& uploadPort, const std::string& httpPort,
                                   QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(Q(LangText(1)));
    lblUploadPort = new QLabel(Q(LangText(2)));
    lbl1 = new QLabel("HTTP端口：");
    edtUploadPort = new QLineEdit(Q(uploadPort));
    // Applied to the upload port alone; the HTTP port's text can be anything, so it needs checking
    // before use as a number.
    MakeDigitField(edtUploadPort);
    edtHttpPort = new QLineEdit(Q(httpPort));
    btnOK = new QPushButton(Q(LangText(3)));
    btnNo = new QPushButton(Q(LangText(4)));
    auto* grid = new QGridLayout;
    grid->addWidget(lblUploadPort, 0, 0);
    grid->addWidget(edtUploadPort, 0, 1);
    grid->addWidget(lbl1, 1, 0);
    grid->addWidget(edtHttpPort, 1, 1);
    // Row 2, column 0, one row high and two columns wide.
    grid->addLayout(ButtonRow({btnOK, btnNo}), 2, 0, 1, 2);
    setLayout(grid);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnNo, &QPushButton::clicked, this, &QDialog::reject);
}

} // namespace kastrel::client
