/*
 * Takes the process from its command line to its exit code. The options are parsed first, then the
 * program folder, log folder, ini and task file are checked for use, and then the log is opened.
 * After that the start may end early with code 0, either because a newer version took the argument
 * or because a running instance did. Otherwise the shell is built, the main loop runs until it
 * ends, and the parts are shut down in a fixed order. The order of the local variables matters,
 * because they are destroyed in reverse.
 */
#include "client/shell/uDispatraStart.h"

#include <cstdio>
#include <filesystem>

#include "client/shell/uSingleInstance.h"
#include "client/texts/uLanguage.h"
#include "client/upload/uCourseInfoFile.h"
#include "common/platform/uAccountFolder.h"
#include "common/platform/uPath.h"
#include "common/platform/uProcess.h"
#include "common/platform/uStopRequests.h"
#include "common/uConfig.h"
#include "common/uIniFile.h"
#include "common/uIniSettings.h"
#include "common/uInstallPaths.h"
#include "common/uLog.h"
#include "common/uPaths.h"
#include "common/uStartChecks.h"

namespace kastrel::client {

TStartOptions ParseStartOptions(int argc, char** argv) {
    return ParseStartOptions(std::vector<std::string>(argv, argv + argc));
}

// Reads options from index 1, after the program name, up to the first word without a leading "--".
// A single dash is no option here: {"dispatrad", "--home", "/srv/d", "-OSBOOT"} gives home
// "/srv/d" and argument "-OSBOOT". An empty vector gives the defaults, since 1 < 0 fails both in
// the loop and at the end.
TStartOptions ParseStartOptions(const std::vector<std::string>& argv) {
    TStartOptions o;
    const int argc = static_cast<int>(argv.size());
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        // A bare "--" ends the options and is skipped, so the word after it becomes the argument
        // even if it starts with "--" itself.
        if (a == "--") {
            ++i;
            break;
        }
        if (a.rfind("--", 0) != 0) break;
        if (a == "--help") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else if (a == "--home" && i + 1 < argc) {
            // The extra step consumes the folder, so it is not read again as a command. With
            // "--home" as the last word there is nothing to consume, and it falls through to the
            // error branch.
            o.home = argv[++i];
        } else if (a.rfind("--home=", 0) == 0) {
            // 7 is the length of "--home=". An empty rest counts as no --home at all in
            // RunDispatra.
            o.home = a.substr(7);
        } else {
            // Flags read earlier stay set, and RunDispatra looks at them before the error: "--help
            // --bad" prints the usage and returns 0.
            o.error = "unknown or incomplete option: " + a;
            return o;
        }
    }
    if (i < argc) o.argument = argv[i];
    return o;
}

std::string StartUsage(const std::string& program) {
    return "usage: " + program +
           " [--home DIR] [COMMAND | -OSBOOT]\n"
           "       " +
           program +
           " --help | --version\n"
           "The upload client" +
           (program == "dispatrad" ? std::string(" without windows.\n")
                                   : std::string(", in the system tray.\n")) +
           AccountFolderHelp() +
           "  COMMAND     an upload parameter string, a project file ending in default.mpj, or a download "
           "command;\n"
           "              handed to the running instance when there is one\n"
           "  -OSBOOT     start with the system: restore the saved tasks, run no command\n" +
           MachinePlacesHelp();
}

int RunDispatra(int argc, char** argv, TStartFrontEnd fe) {
    const std::vector<std::string> args = ProgramArguments(argc, argv);
    TStartOptions opt = ParseStartOptions(args);
    std::string program = args.empty() ? std::string("dispatrad") : Utf8Of(PathOf(args[0]).stem());
    if (opt.help) {
        std::fputs(StartUsage(program).c_str(), stdout);
        return 0;
    }
    if (opt.version) {
        std::printf("%s %s\n", program.c_str(), GetVersionText().c_str());
        return 0;
    }
    if (!opt.error.empty()) {
        std::fprintf(stderr, "%s: %s\n%s", program.c_str(), opt.error.c_str(), StartUsage(program).c_str());
        return 2;
    }
    // Made absolute here, so a relative folder refers to the directory the program was started in.
    // It has to be set before the next line reads the folder, as the log, ini and task file paths
    // are built from it.
    if (!opt.home.empty()) SetExeDir(Utf8Of(std::filesystem::absolute(PathOf(opt.home))));
    std::string programDir = GetExeDir();
    // A program that could not keep its log, its settings or its tasks would accept uploads
    // and lose them: it says which path fails and why, and ends.
    auto cannotRun = [&program](const std::string& why) {
        // Standard error, because the log is not installed yet when these checks run.
        std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
        return 1;
    };
    std::string unusable = FolderUnusableAfterCreate(programDir);
    if (!unusable.empty()) return cannotRun("program folder " + unusable);
    unusable = FolderUnusableAfterCreate(JoinPath(programDir, "Log"));
    if (!unusable.empty()) return cannotRun("log folder " + unusable);
    if (fe.shell.iniPath.empty()) fe.shell.iniPath = IniPathFor(programDir, CLIENT_INI_BASE);
    // First start: the install's default ini, else the built-in defaults.
    if (!SeedIniFromInstall(fe.shell.iniPath) && !std::filesystem::exists(fe.shell.iniPath)) {
        try {
            SaveClientConfig(fe.shell.iniPath, LoadClientConfig(fe.shell.iniPath));
        } catch (const std::exception& e) {
            // Not fatal by itself: the check below decides whether the start can go on with this
            // ini.
            std::fprintf(stderr, "%s: %s\n", program.c_str(), e.what());
        }
    }
    unusable = FileUnwritable(fe.shell.iniPath);
    if (!unusable.empty()) return cannotRun("configuration " + unusable);
    unusable = FileUnwritable(JoinPath(programDir, TASK_FILE_NAME));
    if (!unusable.empty()) return cannotRun("task file " + unusable);
    // The log's code page is a setting too; the shell reads the file again in FormCreate.
    int codePage = LoadClientConfig(fe.shell.iniPath).CodePage;
    TLog log(programDir, "Dispatra_", codePage, nullptr, ReadLogKeepDays(fe.shell.iniPath));
    InstallLogging(&log, nullptr, "Dispatra:");
    // The debug trace reaches standard error, and so the journal, only when asked for.
    SetTraceToStderr(ReadBoolSetting(TIniFile(fe.shell.iniPath), "Debug", "TrackDebug", false));
    // Detaches the log on each return path below. Being declared after log, it is destroyed first,
    // so the logging never points at a dead object; what is declared later goes earlier still and
    // can log while it closes.
    struct TUninstall {
        ~TUninstall() { InstallLogging(nullptr, nullptr, "Dispatra:"); }
    } uninstall;

    const std::string& arg = opt.argument;
    WriteLog("Application Start---->>");
    if (!fe.versions) fe.versions = MachineVersionStore();
    // Comes before the instance lock, so this process does not hold the lock while another version
    // takes over the argument.
    if (HandOverToNewerVersion(*fe.versions, VersionNumber(), arg)) return 0;

    DebugTrace("Upload---------------接收到调用命令，程序开始启动");
    WriteLog("Accept Call Command,Application Start====>>" + arg);

    // Declared before the shell and therefore destroyed after it.
    TInstanceLock instance;
    if (!instance.First()) {
        ForwardToRunningInstance(arg);
        return 0;
    }
    FillLanguageTable(ChooseLanguageSet(codePage));
    WriteLog("Application For the first time Start====>>" + arg);

    std::shared_ptr<void> app;
    if (fe.makeApp) app = fe.makeApp(argc, argv);
    TMainLoop loop;
    TDispatraShell shell(programDir, std::move(fe.shell));
    TStopRequests stops(loop);
    // The channel listens from the start; what it receives waits in the main loop until the
    // saved tasks and this start's own command have been handled.
    TInstanceServer forwarded([&shell](const std::string& command) { shell.CopyDataCommand(command); },
                              [&shell](const std::function<void()>& op) { return shell.CallOnMain(op); });
    try {
        forwarded.Start();
    } catch (const std::exception& e) {
        // Without the channel this instance still runs.
        WriteLog(e.what());
    }
    shell.FormCreate(arg);
    std::shared_ptr<void> window;
    if (fe.makeWindow)
        window = fe.makeWindow(shell);
    else
        loop.Post([&shell] { shell.FormShow(); });
    int rc = loop.Run();
    // FormDestroy closes the gate a forwarded command may wait on, so the channel's thread
    // can end after it.
    shell.FormDestroy();
    stops.Finished();
    forwarded.Stop();
    window.reset();
    return rc;
}

} // namespace kastrel::client
