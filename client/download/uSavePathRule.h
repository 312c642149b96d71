#pragma once
// The rule of the download save-path dialog, for the GUI's dialog and the headless answer.
#include <functional>
#include <string>

namespace kastrel::client {

constexpr const char* LOW_DISK_MESSAGE = "磁盘空间小于2个G,请更改下载存放路径";

// Free bytes available to the user on the file system holding path; false when unknown.
using TFreeBytesProbe = std::function<bool(const std::string& path, unsigned long long& freeBytes)>;

// The confirm button is enabled only for a path that is not empty and names an existing folder.
bool SavePathUsable(const std::string& path);

// Confirm: true when the file system holding path has at least 2 GiB (2.00 after rounding the
// GiB to two decimals) free; otherwise false with LOW_DISK_MESSAGE, also when the free space
// cannot be measured. probe: statvfs by default.
bool SavePathAccepted(const std::string& path, std::string& message, const TFreeBytesProbe& probe = {});

} // namespace kastrel::client
