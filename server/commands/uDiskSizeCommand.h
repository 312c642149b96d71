#pragma once
// "/GetDiskSize": total and free size, in gibibytes, of the storage a path lies on.
#include <string>

namespace kastrel::server {

class TStorageRoots;
class THttpCommandService;

// A size in bytes as the reply writes it: GiB with two decimals ("%2.2f"), read back and
// written in the shortest form, so 12.50 is "12.5" and 100.00 is "100". Negative (a failed
// query) gives "0".
std::string FormatGiB(double bytes);

// The drive root is the path's first three characters ("D:\Courses\A" asks about "D:\", the
// root of drive D); a shorter value asks about the drive its letter names ("D"), or the
// default root. A path outside the roots is a failed query: "0&0".
std::string GetDiskSize(const TStorageRoots* roots, const std::string& path);

void AddDiskSizeCommand(THttpCommandService& service, const TStorageRoots* roots);

} // namespace kastrel::server
