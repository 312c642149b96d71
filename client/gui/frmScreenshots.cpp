/*
 * Walks through the main window's pages, its two menus and the dialogs, and saves a picture of
 * each through TGrabber. The dialogs are filled from the configuration and sample values and are
 * shown without exec(), so no result is read and nothing is written back to the shell. The main
 * window is left on the upload page.
 */
#include "client/gui/frmScreenshots.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>

#include "client/gui/frmAddCourseForm.h"
#include "client/gui/frmAddVideoForm.h"
#include "client/gui/frmDownLoadForm.h"
#include "client/gui/frmSettingPortForm.h"
#include "client/gui/frmTimingForm.h"
#include "client/gui/frmUpdateInfoForm.h"
#include "client/shell/uSavePathRule.h"
#include "client/texts/uLanguage.h"
#include "common/uLog.h"

namespace kastrel::client {

namespace {

class TGrabber {
public:
    TGrabber(const std::string& dir) : FDir(QString::fromStdString(dir)) {
        // The language is told from one known text; whatever is not the Chinese set counts as
        // "en".
        FLang = LangText(6) == "上传" ? "zh" : "en";
        QDir().mkpath(FDir);
    }
    // Shows the widget if it is not, lets it paint, writes it, and hides what it showed.
    void Save(QWidget* w, const QString& name) {
        bool wasVisible = w->isVisible();
        if (!wasVisible) w->show();
        // Showing a widget posts layout and paint events that can post more, so one pass may not
        // be enough before the grab.
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        QString file = FDir + "/dispatra-" + FLang + "-" + name + ".png";
        if (w->grab().save(file))
            ++FCount;
        else
            WriteLog("Screenshot not written: " + file.toStdString());
        // What was visible before stays so. The menus are popped up by the caller, which therefore
        // hides them itself.
        if (!wasVisible) w->hide();
    }
    int Count() const { return FCount; }

private:
    QString FDir, FLang;
    int FCount = 0;
};

} // namespace

int GrabDispatraWindows(TMainWindow& w, TDispatraShell& shell, const std::string& dir) {
    TGrabber g(dir);
    w.BringToFront();
    w.pgcMain->setCurrentIndex(0);
    // An empty list has no row to select and is pictured as it is.
    if (w.lvUploadInfo->model()->rowCount() > 0) w.lvUploadInfo->selectRow(0);
    g.Save(&w, "main-upload");
    w.pgcMain->setCurrentIndex(1);
    g.Save(&w, "main-download");
    w.pgcMain->setCurrentIndex(0);
    w.pmUploadInfo->popup(w.mapToGlobal(QPoint(80, 80)));
    g.Save(w.pmUploadInfo, "upload-menu");
    w.pmUploadInfo->hide();
    w.PopupMenu1->popup(w.mapToGlobal(QPoint(120, 40)));
    g.Save(w.PopupMenu1, "tray-menu");
    w.PopupMenu1->hide();

    const TClientConfig& c = shell.Config();
    TAddCourseForm course({c.WebIP, c.WebPort, c.CourseName, c.RoomName, "/home/rec/Course1"}, &w);
    g.Save(&course, "add-course");
    TAddVideoForm video({c.WebIP, c.WebPort, c.CourseName, c.MainTeacher, c.RoomName, "2026-12-18", c.Title,
                         "/home/rec/Course1/Video1.mp4"},
                        &w);
    g.Save(&video, "add-video");
    TUpdateInfoForm update(c.WebIP, c.WebPort, &w);
    g.Save(&update, "update-info");
    // Seconds since midnight: 22 * 3600 = 79200 shows as 22:00:00 and 6 * 3600 = 21600 as
    // 06:00:00.
    TTimingForm timing(true, 22 * 3600, 6 * 3600, &w);
    g.Save(&timing, "timing");
    TSettingPortForm port(std::to_string(c.UploadPort), std::to_string(c.HttpPort), &w);
    g.Save(&port, "setting-port");
    TDownLoadForm down(&w);
    down.edtSavePath->setText(QDir::tempPath());
    g.Save(&down, "download-path");

    QMessageBox version(QMessageBox::Information, Q(VersionBoxCaption(c)), Q(VersionBoxText()),
                        QMessageBox::Ok, &w);
    g.Save(&version, "version");
    // The refusal boxes take their captions from the forms above, which must still exist here.
    QMessageBox empty(QMessageBox::Warning, update.windowTitle(), Q(LangText(54)), QMessageBox::Ok, &w);
    g.Save(&empty, "update-info-refused");
    QMessageBox full(QMessageBox::Warning, down.windowTitle(), SAVE_PATH_FULL_TEXT, QMessageBox::Ok, &w);
    g.Save(&full, "download-path-refused");
    // 13 when each picture is written; a failed one is logged and not counted.
    return g.Count();
}

} // namespace kastrel::client
