#pragma once
// TDownLoadForm: the root folder for downloads. Confirm is usable only for an existing
// folder, and a file system with less than 2 GiB free is refused.
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <functional>

#include "client/gui/frmFormKit.h"

namespace kastrel::client {

class TDownLoadForm : public QDialog {
    Q_OBJECT
public:
    explicit TDownLoadForm(QWidget* parent = nullptr);

    QLabel* lblSavePath;
    QLineEdit* edtSavePath;
    QPushButton *btnSavePath, *btnCancel; // btnCancel confirms (its caption is key 21)
    long long FFreeBytes = -1;            // of the chosen folder's file system, once measured
    // Measures the free bytes; tests give fixed figures.
    std::function<long long(const std::string& path)> FDiskFree;
    TMessageHook FShowMessage = DefaultMessageHook();

private:
    void edtSavePathChange();
    void btnSavePathClick();
    void btnCancelClick();
};

} // namespace kastrel::client
