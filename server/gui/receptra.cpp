// receptra: the tray program of the upload server; the same controller as receptrad.
// Options: --home DIR (the program folder). A second start, whether the first is this
// program or receptrad, says "Kastrel Receptra Running" and ends.
// KASTREL_SCREENSHOTS=DIR: after the start, writes a picture of every window and dialog
// into DIR and exits.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/uIniFile.h"
#include "common/uInstallPaths.h"
#include "common/uLog.h"
#include "common/uPlatform.h"
#include "server/app/uServerConfig.h"
#include "server/gui/frmMainForm.h"
#include "server/gui/frmScreenshots.h"
#include "server/gui/uShowRequest.h"

using namespace kastrel;
using namespace kastrel::server;

namespace {

int Usage(const char* why) {
    std::fprintf(stderr, "receptra: %s\nusage: receptra [--home DIR]\n", why);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--home" && i + 1 < argc)
            SetExeDir(argv[++i]);
        else if (a == "--help")
            return Usage("the upload server's tray program");
        else
            return Usage(("unknown argument " + a).c_str());
    }
    std::signal(SIGPIPE, SIG_IGN);
    unsigned long long descriptors = RaiseDescriptorLimit(); // the connection limits decide, not the table
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    app.setApplicationName(RECEPTRA_TITLE);
    try {
        TNamedLock instance(RECEPTRA_TITLE); // the lock file receptrad takes too
        if (!instance.TryAcquire()) {
            // The running tray program comes forward, as Dispatra's does (receptrad has no window).
            RequestShow();
            QMessageBox::information(nullptr, RECEPTRA_TITLE, "Kastrel Receptra Running");
            return 1;
        }
        std::string folder = GetExeDir();
        std::string ini = IniPathFor(folder, SERVER_INI_BASE);
        SeedIniFromInstall(ini); // first start of an installed program, as receptrad does
        // The same logs as receptrad's: its code page and its retention.
        const int codePage = LoadServerConfig(ini).CodePage;
        TLog programLog(folder, "Receptra_", codePage, nullptr, ReadLogKeepDays(ini));
        TLogFiler filer(folder, ini, codePage);
        InstallLogging(&programLog, &filer, "Receptra:");
        WriteLog("Open descriptor limit: " + std::to_string(descriptors));
        int rc = 0;
        {
            const char* shots = std::getenv("KASTREL_SCREENSHOTS");
            // While pictures are taken no one is there to close a message box.
            TReceptraController controller(folder, [shots](const std::string& text) {
                if (shots && *shots)
                    std::fprintf(stderr, "receptra: %s\n", text.c_str());
                else
                    QMessageBox::warning(nullptr, RECEPTRA_TITLE, QString::fromStdString(text));
            });
            controller.FormCreate();
            // The pictures show sample jobs; the program shows the controller's.
            std::unique_ptr<TSampleJobs> sample = shots && *shots ? std::make_unique<TSampleJobs>() : nullptr;
            auto window = std::make_unique<TReceptraWindow>(controller,
                                                            sample ? &sample->Jobs() : controller.TransCode(),
                                                            QSystemTrayIcon::isSystemTrayAvailable());
            window->show();
            TShowRequestServer showRequests;
            QObject::connect(&showRequests, &TShowRequestServer::ShowRequested, window.get(),
                             [w = window.get()] {
                                 WriteLog("Second start: window brought forward");
                                 w->TrayIcon1DblClick();
                             });
            showRequests.Listen();
            if (sample) {
                QTimer::singleShot(0, window.get(), [w = window.get(), out = std::string(shots)] {
                    int n = GrabReceptraWindows(*w, out);
                    std::printf("%d pictures in %s\n", n, out.c_str());
                    w->mniExitClick();
                });
            }
            rc = app.exec();
            WriteLog("Exit");
            // The window stops watching the jobs before FormDestroy releases them.
            window.reset();
            controller.FormDestroy();
        }
        InstallLogging(nullptr, nullptr, "Receptra:");
        instance.Release();
        return rc;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "receptra: %s\n", e.what());
        return 1;
    }
}
