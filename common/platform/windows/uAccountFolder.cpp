/*
 * Builds the account's program folder from the LOCALAPPDATA environment variable and supplies the
 * Windows wording of two help texts. The help functions return fixed text and never read the
 * environment, so they work even where the folder look-up throws.
 */
#include "common/platform/uAccountFolder.h"

#include <cstdlib>
#include <stdexcept>

#include "common/platform/windows/uWide.h"

namespace kastrel {

std::string AccountProgramFolder() {
    const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
    // An empty value counts as unset, as it would give "\Kastrel/", a folder at the root of the
    // current drive.
    if (local == nullptr || *local == L'\0')
        throw std::runtime_error("program folder: %LOCALAPPDATA% is not set");
    return Narrow(std::wstring(local) + L"\\Kastrel/");
}

std::string AccountFolderHelp() {
    return "  --home DIR  program folder: Dispatra.ini, Log\\, CourseInfo.xml (default: the program's "
           "folder;\n"
           "              installed: %LOCALAPPDATA%\\Kastrel)\n";
}

std::string MachinePlacesHelp() {
    return "Environment: KASTREL_MACHINE_DIR (locks, the running instance's name; default "
           "%LOCALAPPDATA%\\Kastrel).\n"
           "Registry: HKCU\\SOFTWARE\\Kastrel Dispatra (version hand-over, resume records),\n"
           "  HKCU\\Software\\Classes\\htapp (the htapp link handler)\n";
}

} // namespace kastrel
