// receptra: the tray program of the upload server; the same controller as receptrad.
// Options: --home DIR (the program folder). A second start, whether the first is this
// program or receptrad, says "Kastrel Receptra Running" and ends.
// KASTREL_SCREENSHOTS=DIR: after the start, writes a picture of every window and dialog
// into DIR and exits.
#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

#include "common/uConfig.h"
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

constexpr const char* USAGE =
    "usage: receptra [--home DIR]\n"
    "       receptra --help | --version\n"
    "The upload server, in the system tray.\n"
    "  --home DIR   program folder: Receptra.ini, Log/, the default storage root Storage/\n"
    "               (default: the program's folder; installed: ~/.local/share/kastrel)\n"
    "SIGTERM ends it in order, as Exit does.\n"
    "Environment: KASTREL_MACHINE_DIR (instance and log locks; default ~/.local/state/kastrel)\n";

// SIGTERM (logout, systemctl --user stop) and SIGINT end the program as "Exit" does: the
// handler only writes a byte to a pipe; the event loop reads it and runs the exit.
int gSignalPipe[2] = {-1, -1};

void OnStopSignal(int) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &b, 1);
}

void ExitOnStopSignals(QObject* owner, std::function<void()> exit) {
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [exit = std::move(exit)] {
        char b;
        while (::read(gSignalPipe[0], &b, 1) > 0) {
        }
        exit();
    });
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

int Usage(const std::string& why) {
    std::fprintf(stderr, "receptra: %s\n%s", why.c_str(), USAGE);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--home" && i + 1 < argc) {
            SetExeDir(argv[++i]);
        } else if (a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("receptra %s\n", GetVersionText().c_str());
            return 0;
        } else {
            return Usage("unknown or incomplete argument " + a);
        }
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
        SetTraceToStderr(filer.TrackDebug());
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
            // Installed before the ports open: a signal from then on waits in its pipe until the
            // event loop runs, and ends the program as "Exit" does (jobs stopped, their partial
            // files removed, the ini written).
            TReceptraWindow* shown = nullptr;
            ExitOnStopSignals(&app, [&shown] {
                WriteLog("Stop signal: exiting as Exit does");
                if (shown)
                    shown->mniExitClick();
                else
                    QCoreApplication::quit();
            });
            controller.FormCreate();
            // The pictures show sample jobs; the program shows the controller's.
            std::unique_ptr<TSampleJobs> sample = shots && *shots ? std::make_unique<TSampleJobs>() : nullptr;
            auto window = std::make_unique<TReceptraWindow>(controller,
                                                            sample ? &sample->Jobs() : controller.TransCode(),
                                                            QSystemTrayIcon::isSystemTrayAvailable());
            window->show();
            shown = window.get();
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
            shown = nullptr;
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
