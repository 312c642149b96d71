/*
 * Asks for an address and a port and closes with Accepted only when UpdateInfoRefusal has no
 * objection. The check runs on the OK click, and the caller reads the fields afterwards.
 */
#include "client/gui/frmUpdateInfoForm.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>

#include "client/texts/uLanguage.h"
#include "client/upload/uManualTasks.h"

namespace kastrel::client {

TUpdateInfoForm::TUpdateInfoForm(const std::string& ip, const std::string& port, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(Q(LangText(66)));
    edtServerIP = new QLineEdit(Q(ip));
    edtServerPort = new QLineEdit(Q(port));
    MakeDigitField(edtServerPort);
    btnOK = new QPushButton(Q(LangText(3)));
    btnCancel = new QPushButton(Q(LangText(4)));
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(Q(LangText(55))), 0, 0);
    grid->addWidget(edtServerIP, 0, 1);
    grid->addWidget(new QLabel(Q(LangText(56))), 1, 0);
    grid->addWidget(edtServerPort, 1, 1);
    grid->addLayout(ButtonRow({btnOK, btnCancel}), 2, 0, 1, 2);
    setLayout(grid);
    // Comes after setLayout, so that the height hint covers the finished grid; only the width is
    // fixed at 320.
    resize(320, sizeHint().height());
    // Goes to btnOKClick and not straight to accept, which would skip the check.
    connect(btnOK, &QPushButton::clicked, this, &TUpdateInfoForm::btnOKClick);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TUpdateInfoForm::btnOKClick() {
    std::string refusal = UpdateInfoRefusal(S(edtServerIP->text()), S(edtServerPort->text()));
    // An empty refusal means that both texts are accepted.
    if (!refusal.empty()) {
        FShowMessage(this, Q(refusal)); // the dialog stays open
        return;
    }
    accept();
}

} // namespace kastrel::client
