#pragma once
// Starting other programs, never through a shell: the argument texts reach the program as
// they are, whatever quotes or blanks they hold.
#include <string>
#include <vector>

namespace kastrel {

// Starts program with the arguments, not waited for: posix_spawn; CreateProcessW with a
// command line quoted by the rules the started program splits it with (CommandLineOf).
// False, with the reason in why, when it cannot be started.
bool StartProgram(const std::string& program, const std::vector<std::string>& args,
                  std::string* why = nullptr);

// Starts a configured command line, not waited for: on Linux split at blanks and looked up in
// PATH, a reaper thread collecting its exit; on Windows the line as the system takes a command
// line. Throws std::system_error naming the program when it cannot be started.
void StartCommandLine(const std::string& commandLine);

// The Windows command line that hands program the arguments unchanged: each in double quotes,
// with quotes and the backslashes before them escaped. Used on Windows; built everywhere.
std::string CommandLineOf(const std::string& program, const std::vector<std::string>& args);

// This program's arguments in UTF-8: argv itself on Linux; on Windows from the wide command
// line, as argv there holds the ANSI code page's approximation of the text.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// A program file another program may start in our name: an existing regular file; on Linux
// also executable, owned by this account or root and writable by neither group nor others
// (on Windows the folders' access lists decide who may replace it). `why` says what failed.
bool IsSafeProgramFile(const std::string& path, std::string& why);

} // namespace kastrel
