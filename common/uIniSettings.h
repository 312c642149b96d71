#pragma once
// Reading settings an operator typed: a value that cannot be used is never wrapped, clipped or
// replaced in silence. The log gets one line naming the file, the section, the key, the value
// read and the value used instead (the default), once per process however often the file is
// read. Lines reported before a log is installed wait until FlushSettingReports.
#include <string>
#include <vector>

namespace kastrel {

class TIniFile;

// A whole number in lo..hi; anything else (not a number, trailing text, out of range) reports
// and gives def. A key that is missing or empty gives def without a report.
long long ReadIntSetting(const TIniFile& ini, const std::string& section, const std::string& key,
                         long long def, long long lo, long long hi);
// A port 1..65535; with offAllowed also 0, where 0 means the service is off.
int ReadPortSetting(const TIniFile& ini, const std::string& section, const std::string& key, int def,
                    bool offAllowed = false);
// 0 or 1 (any whole number reads as true when not 0, as the programs always stored them).
bool ReadBoolSetting(const TIniFile& ini, const std::string& section, const std::string& key, bool def);
// A code page this machine can convert to and from.
int ReadCodePageSetting(const TIniFile& ini, const std::string& section, const std::string& key, int def);

// Reports the line once (for a value the caller checked itself); same rules as above.
void ReportSetting(const TIniFile& ini, const std::string& section, const std::string& key,
                   const std::string& read, const std::string& used, const std::string& why);

// Each key given more than once in a section: the earlier lines are not read, which an
// operator who added a line instead of changing the one there would not see.
void ReportRepeatedKeys(const TIniFile& ini);

// Writes the reports that came before the log existed; the mains call it after InstallLogging.
void FlushSettingReports();
// Every report of this process so far, in order (tests and the start checks read it).
std::vector<std::string> SettingReports();

} // namespace kastrel
