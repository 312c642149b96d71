// dispatra-gallery.exe: the native windows without the shell behind them (it does not build
// on Windows yet), for their pictures.
// KASTREL_SCREENSHOTS=DIR: writes a picture of every window and dialog over sample rows
// into DIR and exits.
#include <windows.h>

#include <objbase.h>

#include <cstdio>
#include <cwchar>

#include "client/texts/uLanguage.h"
#include "client/win/frmGallery.h"
#include "client/win/frmWinKit.h"

using namespace kastrel::client;

int main() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE); // the file dialogs
    FillLanguageTable(ChooseLanguageSet(static_cast<int>(GetACP())));
    const wchar_t* dir = _wgetenv(L"KASTREL_SCREENSHOTS");
    if (dir && *dir) {
        const int n = RunGallery(U(dir));
        std::printf("%d pictures in %s\n", n, U(dir).c_str());
        return n > 0 ? 0 : 1;
    }
    std::fprintf(
        stderr,
        "dispatra: this build has the windows only; set KASTREL_SCREENSHOTS=DIR for their pictures\n");
    return 2;
}
