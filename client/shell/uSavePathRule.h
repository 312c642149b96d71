#pragma once
// The download save-path dialog's rule: a folder whose file system has less than 2 GiB free
// (counted in GiB rounded to two decimals) is refused, as is one that cannot be measured.
#include <string>

namespace kastrel::client {

// Bytes available to this account on the file system of `path`; -1 when not measurable.
long long SavePathFreeBytes(const std::string& path);
bool SavePathHasRoom(long long freeBytes);

constexpr const char* SAVE_PATH_FULL_TEXT = "磁盘空间小于2个G,请更改下载存放路径";

} // namespace kastrel::client
