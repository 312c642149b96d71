#pragma once
// The names of one Dispatra instance's kernel objects and windows. With the default machine
// dir they are the fixed names; a machine dir of its own ($KASTREL_MACHINE_DIR) is an
// instance of its own, as on Linux, whose lock and socket live in that folder.
#include <string>

namespace kastrel {

// "" for the default machine dir, else "-" and a digest of the folder's name.
std::wstring InstanceNameSuffix();

} // namespace kastrel
