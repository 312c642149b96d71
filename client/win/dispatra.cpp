// dispatra.exe: the native tray program. The same start, shell and logic as dispatrad.exe;
// here the dialogs ask the user and balloons appear at the tray icon.
// KASTREL_SCREENSHOTS=DIR: writes a picture of every window and dialog over sample rows into
// DIR and exits.
#include <winsock2.h> // before windows.h, which the shell's sockets need

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "client/shell/uDispatraStart.h"
#include "client/shell/uSavePathRule.h"
#include "client/texts/uLanguage.h"
#include "client/win/frmGallery.h"
#include "client/win/frmShellWindow.h"
#include "client/win/frmWinKit.h"

using namespace kastrel::client;

int main() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE); // the file dialogs
    if (const wchar_t* dir = _wgetenv(L"KASTREL_SCREENSHOTS"); dir && *dir) {
        FillLanguageTable(ChooseLanguageSet(static_cast<int>(GetACP())));
        const int n = RunGallery(U(dir));
        std::printf("%d pictures in %s\n", n, U(dir).c_str());
        return n > 0 ? 0 : 1;
    }
    // The arguments in UTF-8, whatever the system's code page.
    int argc = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(U(wide[i]));
    LocalFree(wide);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    TStartFrontEnd fe;
    auto ui = std::make_shared<TWinShellUi>();
    auto dialogs = std::make_shared<TWinDialogs>(
        [](const std::string& folder) { return SavePathHasRoom(SavePathFreeBytes(folder)); });
    fe.shell.form.ui = ui;
    fe.shell.dialogs = dialogs;
    fe.makeWindow = [ui, dialogs](TDispatraShell& shell) -> std::shared_ptr<void> {
        return std::make_shared<TShellWindow>(shell, *ui, *dialogs);
    };
    try {
        return RunDispatra(argc, argv.data(), std::move(fe));
    } catch (const std::exception& e) {
        MessageBoxUtf8(nullptr, INSTANCE_TITLE, std::string("dispatra: ") + e.what(), MB_ICONERROR);
        return 1;
    }
}
