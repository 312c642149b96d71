// dispatra: the tray program. The same start, shell and logic as dispatrad; here the
// dialogs ask the user and balloons appear at the tray icon.
// KASTREL_SCREENSHOTS=DIR: after the start, writes a picture of every window and dialog
// into DIR and exits.
#include <QApplication>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "client/gui/frmMainForm.h"
#include "client/gui/frmScreenshots.h"
#include "client/gui/frmShellDialogs.h"
#include "client/shell/uDispatraStart.h"

using namespace kastrel::client;

int main(int argc, char** argv) {
    TStartFrontEnd fe;
    fe.makeApp = [](int& c, char** v) -> std::unique_ptr<QCoreApplication> {
        auto app = std::make_unique<QApplication>(c, v);
        // Hiding the window or closing a dialog must not end a tray program.
        app->setQuitOnLastWindowClosed(false);
        app->setApplicationName("Kastrel Dispatra");
        return app;
    };
    auto ui = std::make_shared<TWindowUi>();
    auto dialogs = std::make_shared<TGuiDialogs>();
    fe.shell.form.ui = ui;
    fe.shell.dialogs = dialogs;
    fe.makeWindow = [ui, dialogs](TDispatraShell& shell) -> std::unique_ptr<QObject> {
        auto w = std::make_unique<TMainWindow>(shell, QSystemTrayIcon::isSystemTrayAvailable());
        ui->Attach(w.get()); // a balloon raised during the start (a port that did not open) shows now
        dialogs->SetOwner(w.get());
        w->show();
        if (const char* dir = std::getenv("KASTREL_SCREENSHOTS"); dir && *dir) {
            TMainWindow* window = w.get();
            QTimer::singleShot(0, window, [window, &shell, out = std::string(dir)] {
                int n = GrabDispatraWindows(*window, shell, out);
                std::printf("%d pictures in %s\n", n, out.c_str());
                window->actExitExecute();
            });
        }
        return w;
    };
    try {
        return RunDispatra(argc, argv, std::move(fe));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dispatra: %s\n", e.what());
        return 1;
    }
}
