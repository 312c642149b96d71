#pragma once
// Facts of this process and machine that each system keeps its own way.
#include <string>

namespace kastrel {

// The running executable's full path (/proc/self/exe; GetModuleFileNameW), empty when unknown.
std::string ExecutablePath();
// Free and total bytes of the volume holding root ("" means the current folder): statvfs;
// GetDiskFreeSpaceExW, which takes a drive ("D:\") or any folder on it. False when unknown.
bool VolumeSpace(const std::string& root, unsigned long long& freeBytes, unsigned long long& totalBytes);
// This process's id.
long ProcessId();
// Writes the bytes to standard error unbuffered, ignoring failures (a trace must never throw).
void WriteStandardError(const std::string& bytes);
// Writes trace text (UTF-8, whole lines) to the debug output: a debugger or a viewer of the
// system's debug messages on Windows, standard error on Linux. Ignores failures.
void WriteDebugOutput(const std::string& text);
// The user's language and region: the first set of LC_ALL, LC_MESSAGES, LANG ("zh_CN.UTF-8");
// on Windows the user's locale name ("zh-CN"). Empty when none is set.
std::string UserLocaleName();
// True when standard error is the systemd journal's stream ($JOURNAL_STREAM names it); never
// on Windows.
bool StderrIsJournal();

} // namespace kastrel
