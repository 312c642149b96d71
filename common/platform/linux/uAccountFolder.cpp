/*
 * Builds the account's data folder for the program from the environment, and holds the help texts
 * that describe the folders.
 */
#include "common/platform/uAccountFolder.h"

#include <cstdlib>

namespace kastrel {

std::string AccountProgramFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    std::string base;
    // Only an absolute XDG_DATA_HOME counts; a relative one is ignored like an unset one.
    if (data != nullptr && data[0] == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home != nullptr && home[0] != '\0' ? home : "/tmp") + "/.local/share";
    }
    // base is never empty here, so back() is valid. With HOME=/home/u the result is
    // "/home/u/.local/share/kastrel/".
    if (base.back() != '/') base += '/';
    return base + "kastrel/";
}

std::string AccountFolderHelp() {
    return "  --home DIR  program folder: Dispatra.ini, Log/, CourseInfo.xml (default: the program's "
           "folder;\n"
           "              installed: ~/.local/share/kastrel)\n";
}

std::string MachinePlacesHelp() {
    return "Environment: KASTREL_MACHINE_DIR (lock, instance socket, key store; default "
           "~/.local/state/kastrel),\n"
           "  XDG_DATA_HOME (the htapp link handler's entry in applications/)\n";
}

} // namespace kastrel
