// receptrad: the headless Receptra. Options: --home DIR (the program folder).
// SIGTERM and SIGINT end it the way "Exit" ends the tray program.
#include "common/uConfig.h"
#include "common/uIniFile.h"
#include "common/uLog.h"
#include "common/uPlatform.h"
#include "server/uReceptraController.h"
#include "server/uServerConfig.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <pthread.h>
#include <string>

using namespace kastrel;

namespace {

constexpr const char* INSTANCE_NAME = "Kastrel Receptra"; // the lock file the tray program takes too

int Usage(const char* why) {
    std::fprintf(stderr, "receptrad: %s\nusage: receptrad [--home DIR]\n", why);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--home" && i + 1 < argc)
            SetExeDir(argv[++i]);
        else if (a == "--help")
            return Usage("the headless upload server");
        else
            return Usage(("unknown argument " + a).c_str());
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
        std::string ini = IniPathFor(folder, server::SERVER_INI_BASE);
        {
            TLog programLog(folder, "Receptra_");
            TLogFiler filer(folder, ini);
            InstallLogging(&programLog, &filer, "Receptra:");
            WriteLog("Open descriptor limit: " + std::to_string(descriptors));
            {
                server::TReceptraController controller(
                    folder, [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); });
                controller.FormCreate();
                int sig = 0;
                sigwait(&stopSignals, &sig);
                WriteLog(std::string("Exit (") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") + ")");
                controller.FormDestroy();
            }
            InstallLogging(nullptr, nullptr, "Receptra:");
        }
        instance.Release();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "receptrad: %s\n", e.what());
        return 1;
    }
}
