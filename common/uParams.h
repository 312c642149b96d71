#pragma once
// Parameter strings: "Key=Value&Key=Value", the text form of upload tasks and commands.
#include <string>
#include <vector>

namespace kastrel {

// The general reading, then the key's default (see KeyDefault).
std::string ParamValue(const std::string& text, const std::string& key);
// The first pair's text minus the 9 characters of "RoomName="; may contain spaces.
std::string ParamRoomName(const std::string& text);
// The value between "Path=" and the next "&", found relative to "&ArrangeDate"; may contain spaces.
std::string ParamPath(const std::string& text);

// Every value of the key in order, as written (no defaults); a text may name a key twice.
std::vector<std::string> ParamValues(const std::string& text, const std::string& key);
// The text without any item of the key (each with the "&" before it); the rest is kept
// byte for byte. A quoted item ("Key=a&b") counts as one item.
std::string RemoveParamItems(const std::string& text, const std::string& key);

// The default that replaces an empty or missing value of a key ("" for keys without one).
std::string KeyDefault(const std::string& key);

} // namespace kastrel
