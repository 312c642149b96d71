#pragma once
// TSettingPortForm: Dispatra's upload port (digits only) and HTTP port (no filter).
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace kastrel::client {

class TSettingPortForm : public QDialog {
    Q_OBJECT
public:
    TSettingPortForm(const std::string& uploadPort, const std::string& httpPort, QWidget* parent = nullptr);

    QLabel *lblUploadPort, *lbl1;
    QLineEdit *edtUploadPort, *edtHttpPort;
    QPushButton *btnOK, *btnNo;
};

} // namespace kastrel::client
