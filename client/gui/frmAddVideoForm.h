#pragma once
// TAddVideoForm: one video file as a single-file task.
#include <QDateEdit>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>

#include "client/upload/uManualTasks.h"

namespace kastrel::client {

class TAddVideoForm : public QDialog {
    Q_OBJECT
public:
    // values.RecordDate ("YYYY-MM-DD") sets the picker.
    explicit TAddVideoForm(const TVideoDialogValues& values, QWidget* parent = nullptr);
    TVideoDialogValues Values() const; // RecordDate formatted "YYYY-MM-DD"

    QLineEdit *edtServerIP, *edtServerPort, *edtCourseName, *edtTeacherName, *edtRoomName, *edtTitle,
        *edtCoursePath;
    QDateEdit* RzDateTimePicker1;
    QPushButton *btnBrowse, *btnOK, *btnCancel;

private:
    void btnBrowseClick();
};

constexpr const char* VIDEO_FILE_FILTER =
    "*.* (*.mp4 *.asf *.flv *.avi *.wmv *.mpg *.vob *.3gp *.dat *.mkv *.mov)";

} // namespace kastrel::client
