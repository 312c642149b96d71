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
// True when standard error is the systemd journal's stream ($JOURNAL_STREAM names it); never
// on Windows.
bool StderrIsJournal();

} // namespace kastrel
