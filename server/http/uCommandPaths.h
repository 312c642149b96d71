#pragma once
// How the HTTP commands read the paths they are given: the trailing separator rule, then the
// storage roots. A refused path is logged with the command and the reason, and the command
// answers as if nothing were there.
#include <optional>
#include <string>

namespace kastrel::server {

class TStorageRoots;

// Removes exactly one trailing "\" or "/"; nothing else changes.
std::string TrimTrailingSeparator(std::string value);

// The native path of value inside the roots, or nothing (refused, or no roots). command names
// the caller in the refusal's log line.
std::optional<std::string> MapCommandPath(const TStorageRoots* roots, const std::string& command,
                                          const std::string& value);

} // namespace kastrel::server
