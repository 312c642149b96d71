#include "server/gui/frmScreenshots.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>

#include "server/gui/frmSettingPortForm.h"

namespace kastrel::server {

int GrabReceptraWindows(TReceptraWindow& w, const std::string& dir) {
    QString out = QString::fromStdString(dir);
    QDir().mkpath(out);
    int count = 0;
    auto save = [&](QWidget* widget, const char* name) {
        bool wasVisible = widget->isVisible();
        if (!wasVisible) widget->show();
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        if (widget->grab().save(out + "/receptra-" + name + ".png")) ++count;
        if (!wasVisible) widget->hide();
    };
    w.TrayIcon1DblClick();
    save(&w, "main");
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
