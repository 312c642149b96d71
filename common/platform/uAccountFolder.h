#pragma once
// Where an installed program keeps its own files (ini, Log/, task file) for the account that
// runs it, since the install folder is not the place for them.
#include <string>

namespace kastrel {

// "$XDG_DATA_HOME/kastrel/" (else "~/.local/share/kastrel/"); on Windows
// "%LOCALAPPDATA%\Kastrel/", the local profile, since the tasks and logs belong to this PC.
// UTF-8, ends with "/".
std::string AccountProgramFolder();

// How a program's help names these places on this system, line by line, each ending in "\n":
// the "--home DIR" line, and the environment and stores lines that close the help.
std::string AccountFolderHelp();
std::string MachinePlacesHelp();

} // namespace kastrel
