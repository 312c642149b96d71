#pragma once
// Where an installed program keeps its own files (ini, Log/, task file) for the account that
// runs it, since the install folder is not the place for them.
#include <string>

namespace kastrel {

// "$XDG_DATA_HOME/kastrel/" (else "~/.local/share/kastrel/"); on Windows
// "%LOCALAPPDATA%\Kastrel/", the local profile, since the tasks and logs belong to this PC.
// UTF-8, ends with "/".
std::string AccountProgramFolder();

} // namespace kastrel
