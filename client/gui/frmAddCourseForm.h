#pragma once
// TAddCourseForm: the course dialog of the upload list's pop-up menu (also the batch's).
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "client/upload/uManualTasks.h"

namespace kastrel::client {

class TAddCourseForm : public QDialog {
    Q_OBJECT
public:
    explicit TAddCourseForm(const TCourseDialogValues& values, QWidget* parent = nullptr);
    TCourseDialogValues Values() const;

    QLineEdit *edtServerIP, *edtServerPort, *edtCourseName, *edtRoomName, *edtCoursePath;
    QPushButton *btnBrowse, *btnOK, *btnCancel;

private:
    void btnBrowseClick();
};

} // namespace kastrel::client
