#pragma once
// Parameter strings: "Key=Value&Key=Value", the text form of upload tasks and commands.
#include <string>

namespace kastrel {

// The general reading, then the key's default (see KeyDefault).
std::string ParamValue(const std::string& text, const std::string& key);
// The first pair's text minus the 9 characters of "RoomName="; may contain spaces.
std::string ParamRoomName(const std::string& text);
// The value between "Path=" and the next "&", found relative to "&ArrangeDate"; may contain spaces.
std::string ParamPath(const std::string& text);

// The default that replaces an empty or missing value of a key ("" for keys without one).
std::string KeyDefault(const std::string& key);

} // namespace kastrel
