// receptrad: the headless Receptra. Options: --home DIR (the program folder), --bind ADDR
// (the local address both ports listen on).
// SIGTERM and SIGINT end it the way "Exit" ends the tray program.
#include "common/uBindAddress.h"
#include "common/uConfig.h"
#include "common/uIniFile.h"
#include "common/uInstallPaths.h"
#include "common/uLog.h"
#include "common/uPaths.h"
#include "common/uPlatform.h"
#include "common/uStartChecks.h"
#include "server/app/uReceptraController.h"
#include "server/app/uServerConfig.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <pthread.h>
#include <string>
#include <vector>

using namespace kastrel;

namespace {

constexpr const char* INSTANCE_NAME = "Kastrel Receptra"; // the lock file the tray program takes too

constexpr const char* USAGE =
    "usage: receptrad [--home DIR] [--bind ADDR]\n"
    "       receptrad --help | --version\n"
    "The upload server without windows.\n"
    "  --home DIR   program folder: Receptra.ini, Log/, the default storage root Storage/\n"
    "               (default: the program's folder; installed: ~/.local/share/kastrel;\n"
    "               the receptrad service: /var/lib/kastrel)\n"
    "  --bind ADDR  local IPv4 address or host name the ports listen on (default: all)\n"
    "SIGTERM or SIGINT ends it in order.\n"
    "Environment: KASTREL_MACHINE_DIR (instance and log locks; default ~/.local/state/kastrel)\n";

int Usage(const std::string& why) {
    std::fprintf(stderr, "receptrad: %s\n%s", why.c_str(), USAGE);
    return 2;
}

// One line on standard error (the journal under systemd) and in the log when there is one:
// why the daemon cannot run. Returns the exit code.
int CannotRun(const std::string& why) {
    std::fprintf(stderr, "receptrad: %s\n", why.c_str());
    WriteLog("Receptra cannot run: " + why);
    return 1;
}

// The main thread's loop: tmrTransCode fires every 5000 ms and the port retry every 30 s
// from start-up until a stop signal arrives, whose number is returned.
int WaitRunningMainThread(const sigset_t& stopSignals, server::TReceptraController& controller) {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::milliseconds(server::TTransCodeJobs::TIMER_MS);
    const auto retryInterval = std::chrono::milliseconds(server::TReceptraController::RETRY_MS);
    auto tmrTransCode = Clock::now() + interval;
    auto tmrRetry = Clock::now() + retryInterval;
    for (;;) {
        const auto now = Clock::now();
        if (tmrTransCode <= now) {
            controller.tmrTransCodeTimer();
            tmrTransCode += interval;
            if (tmrTransCode < Clock::now()) tmrTransCode = Clock::now() + interval; // no catch-up burst
            continue;
        }
        if (tmrRetry <= now) {
            controller.tmrRetryTimer();
            tmrRetry = Clock::now() + retryInterval;
            continue;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::min(tmrTransCode, tmrRetry) - now);
        timespec ts{static_cast<time_t>(left.count() / 1000000000),
                    static_cast<long>(left.count() % 1000000000)};
        int sig = sigtimedwait(&stopSignals, nullptr, &ts);
        if (sig > 0) return sig;
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string bind = "0.0.0.0";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--home" && i + 1 < argc) {
            SetExeDir(argv[++i]);
        } else if (a == "--bind" && i + 1 < argc) {
            // Refused here, before any port opens: a typo never widens to all addresses.
            std::string text = argv[++i], why;
            if (!ResolveBindAddress(text, bind, why)) {
                std::fprintf(stderr, "receptrad: --bind %s: %s\n", text.c_str(), why.c_str());
                return 2;
            }
        } else if (a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("receptrad %s\n", GetVersionText().c_str());
            return 0;
        } else {
            return Usage("unknown or incomplete argument " + a);
        }
    }

    // Every thread started from here on inherits the blocked set, so only sigwait below
    // sees the two signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    unsigned long long descriptors = RaiseDescriptorLimit();

    try {
        TNamedLock instance(INSTANCE_NAME);
        if (!instance.TryAcquire()) {
            std::printf("%s Running\n", INSTANCE_NAME);
            return 1;
        }
        std::string folder = GetExeDir();
        // Nothing starts unless the program folder, its log folder and its ini can be written:
        // a daemon that cannot keep its log or its settings says so and ends.
        std::string unusable = FolderUnusableAfterCreate(folder);
        if (!unusable.empty()) return CannotRun("program folder " + unusable);
        unusable = FolderUnusableAfterCreate(JoinPath(folder, "Log"));
        if (!unusable.empty()) return CannotRun("log folder " + unusable);
        std::string ini = IniPathFor(folder, server::SERVER_INI_BASE);
        // Before the log writers read their options from it (the controller would seed it too).
        SeedIniFromInstall(ini);
        unusable = FileUnwritable(ini);
        if (!unusable.empty()) return CannotRun("configuration " + unusable);
        int rc = 0;
        {
            // Both logs write in the configured code page, as Dispatra's does.
            const int codePage = server::LoadServerConfig(ini).CodePage;
            TLog programLog(folder, "Receptra_", codePage, nullptr, ReadLogKeepDays(ini));
            TLogFiler filer(folder, ini, codePage);
            InstallLogging(&programLog, &filer, "Receptra:");
            SetTraceToStderr(filer.TrackDebug());
            WriteLog("Open descriptor limit: " + std::to_string(descriptors));
            {
                // The notices of the start wait: a start that fails prints its one reason only
                // (the log has them all); one that runs prints them, and later ones at once.
                std::vector<std::string> notices;
                bool started = false;
                server::TReceptraController controller(
                    folder,
                    [&](const std::string& text) {
                        if (started)
                            std::fprintf(stderr, "receptrad: %s\n", text.c_str());
                        else
                            notices.push_back(text);
                    },
                    bind);
                controller.FormCreate();
                if (controller.StartFailure().empty()) {
                    started = true;
                    for (const auto& text : notices) std::fprintf(stderr, "receptrad: %s\n", text.c_str());
                }
                if (!controller.StartFailure().empty()) {
                    // Without its storage or its upload port there is nothing to serve: systemd's
                    // Restart=on-failure and the operator both see the reason.
                    rc = CannotRun(controller.StartFailure());
                    controller.FormDestroy(false);
                } else {
                    int sig = WaitRunningMainThread(stopSignals, controller);
                    WriteLog(std::string("Exit (") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") + ")");
                    controller.FormDestroy();
                }
            }
            InstallLogging(nullptr, nullptr, "Receptra:");
        }
        instance.Release();
        return rc;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "receptrad: %s\n", e.what());
        return 1;
    }
}
