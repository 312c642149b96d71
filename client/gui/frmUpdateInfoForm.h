#pragma once
// TUpdateInfoForm: a failed task's CMS address. OK is refused while a field is empty.
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

#include "client/gui/frmFormKit.h"

namespace kastrel::client {

class TUpdateInfoForm : public QDialog {
    Q_OBJECT
public:
    TUpdateInfoForm(const std::string& ip, const std::string& port, QWidget* parent = nullptr);

    QLineEdit *edtServerIP, *edtServerPort;
    QPushButton *btnOK, *btnCancel;
    TMessageHook FShowMessage = DefaultMessageHook();

private:
    void btnOKClick();
};

} // namespace kastrel::client
