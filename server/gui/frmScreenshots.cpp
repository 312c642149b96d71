/*
 * Produces pictures of the tray program without real transcoding. TSampleJobs runs the ordinary
 * job list on a coder that does no work and reports progress by handle. GrabReceptraWindows then
 * shows the window, menu and dialogs one after another and saves each as a PNG.
 */
#include "server/gui/frmScreenshots.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>

#include "server/gui/frmSettingPortForm.h"

namespace kastrel::server {

namespace {

// Handles count up from 1, and progress depends on the handle alone: the first object made reports
// 45, later ones 100. The order in which jobs get their objects therefore decides which one looks
// unfinished.
class TSampleCoder : public ITransCoder {
public:
    intptr_t CreateTransCodecObject() override { return ++FLast; }
    int StartConvert(intptr_t, const char*, int, int, const char*, int) override { return 0; }
    int GetProgressValues(intptr_t handle) override { return handle == 1 ? 45 : 100; }
    int StopConvert(intptr_t) override { return 0; }
    void DestoryTransCodecObject(intptr_t) override {}

private:
    intptr_t FLast = 0;
};

} // namespace

// The job list gets a bare pointer to the coder, so FCoder must stay declared before FJobs: it is
// then built first and destroyed last.
TSampleJobs::TSampleJobs()
    : FCoder(std::make_unique<TSampleCoder>()), FJobs(std::make_unique<TTransCodeJobs>(FCoder.get())) {
    FJobs->StartJob("/srv/kastrel/Storage/D/Store/CW20261218090000/Video1.mp4", "/srv/kastrel/out/J1.mp4",
                    "J1", "D:\\Store\\CW20261218090000\\Video1.mp4");
    FJobs->StartJob("/srv/kastrel/Storage/D/Store/CW20261217140000/Video1.mp4", "/srv/kastrel/out/J2.mp4",
                    "J2", "D:\\Store\\CW20261217140000\\Video1.mp4");
    FJobs->tmrTransCodeTimer();
    FJobs->ProgressQuery("J2", true);
}

// Returns how many pictures were written, at most five; one that can't be saved is left out of the
// count and the rest go on.
int GrabReceptraWindows(TReceptraWindow& w, const std::string& dir) {
    QString out = QString::fromStdString(dir);
    QDir().mkpath(out);
    int count = 0;
    // Shows a hidden widget, lets pending layout and paint events run, takes the picture and hides
    // it again. Using show() instead of exec() keeps the dialogs from waiting for an answer.
    auto save = [&](QWidget* widget, const char* name) {
        bool wasVisible = widget->isVisible();
        if (!wasVisible) widget->show();
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        if (widget->grab().save(out + "/receptra-" + name + ".png")) ++count;
        if (!wasVisible) widget->hide();
    };
    w.TrayIcon1DblClick();
    save(&w, "main");
    // popup() returns at once, unlike exec(). The menu is then already visible, so save leaves it
    // open and it is hidden separately.
    w.PopupMenu1->popup(w.mapToGlobal(QPoint(120, 40)));
    save(w.PopupMenu1, "tray-menu");
    w.PopupMenu1->hide();
    TSettingPortForm port(1010, &w);
    save(&port, "setting-port");
    QMessageBox running(QMessageBox::Information, RECEPTRA_TITLE, "Kastrel Receptra Running", QMessageBox::Ok,
                        &w);
    save(&running, "running");
    QMessageBox http(QMessageBox::Warning, RECEPTRA_TITLE, "HttpServer端口：9700打开失败", QMessageBox::Ok,
                     &w);
    save(&http, "http-port-refused");
    return count;
}

} // namespace kastrel::server
