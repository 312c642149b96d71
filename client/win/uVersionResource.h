#pragma once
// The file version of this program from its version resource: four numbers joined by ".",
// "0.0.0.0" when it has none (the version box shows it).
#include <string>

namespace kastrel::client {

std::string ResourceVersionText();

} // namespace kastrel::client
