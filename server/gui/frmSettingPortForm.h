#pragma once
// Receptra's TSettingPortForm: the upload port, digits only.
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

namespace kastrel::server {

class TSettingPortForm : public QDialog {
    Q_OBJECT
public:
    explicit TSettingPortForm(int port, QWidget* parent = nullptr);

    QLineEdit* edtUploadPort;
    QPushButton *btnOK, *btnCancel;
};

} // namespace kastrel::server
