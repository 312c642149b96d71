#pragma once
// Where an installed program finds what was installed with it. An install keeps the programs
// in <prefix>/bin, the libraries in <prefix>/lib and the shared files (default ini files, the
// "Concent" template) in <prefix>/share/kastrel; a program run from its build folder has no
// share folder and keeps everything beside itself, as before.
#include <string>

#include "common/platform/uAccountFolder.h"

namespace kastrel {

// The program folder, ending with "/": the executable's folder unless SetExeDir (from
// --home) named another. An installed program (one with a <prefix>/share/kastrel beside its
// bin folder) uses AccountProgramFolder() instead of its executable's folder.
std::string GetExeDir();
void SetExeDir(const std::string& dir);
std::string GetExeBaseName(); // the executable's file name without its extension
std::string GetExePath();     // full path of the running executable

// "<prefix>/share/kastrel/" of the install the executable at exePath belongs to (symlinks
// resolved), or empty when there is no such folder.
std::string InstallDataDirFor(const std::string& exePath);
// The same for the running program.
std::string InstallDataDir();

// An installed program started without --home keeps its files in AccountProgramFolder()
// (common/platform/uAccountFolder.h).

// programFolder + name when that exists, else installDataDir + name when that exists, else
// programFolder + name. Both folders end with "/" (installDataDir may be empty).
std::string FindProgramFileIn(const std::string& programFolder, const std::string& installDataDir,
                              const std::string& name);
// The same with the running program's folders ("Concent", say).
std::string FindProgramFile(const std::string& name);

// A missing ini file starts as the install's default of the same name: copies
// installDataDir + <file name of iniPath> to iniPath when iniPath is missing and the default
// exists. True when it copied; a failed copy is logged and leaves iniPath missing.
bool SeedIniFrom(const std::string& iniPath, const std::string& installDataDir);
bool SeedIniFromInstall(const std::string& iniPath);

} // namespace kastrel
