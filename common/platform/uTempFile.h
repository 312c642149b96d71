#pragma once
// A new file of a unique name, made by this call alone (never one that was there already).
#include <string>

namespace kastrel {

// pathTemplate ends in "XXXXXX", which is replaced by the name's unique part. The open
// descriptor (for writing; not inherited on Windows), or -1 with errno set.
int CreateUniqueFile(std::string& pathTemplate);

} // namespace kastrel
