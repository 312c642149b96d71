#pragma once
// Parameter strings: "Key=Value&Key=Value", the text form of upload tasks and commands.
#include <string>
#include <vector>

namespace kastrel {

// The general reading, then the key's default (see KeyDefault).
std::string ParamValue(const std::string& text, const std::string& key);
// The first pair's text minus the 9 characters of "RoomName="; may contain spaces. A first
// item in the quoted form ("\"RoomName=Q&A\"&...") is read whole.
std::string ParamRoomName(const std::string& text);
// The value of the item whose key is "Path" (case-sensitive): a quoted item whole; a plain one
// up to the next "&", spaces kept, read only when another item follows and the text has an
// "&ArrangeDate".
std::string ParamPath(const std::string& text);

// One item as this program writes it: key=value, or in the quoted form "key=value" (a double
// quote doubled) when the value holds an "&", a blank or control character (codes 1 to 32) or
// a double quote. blanksAllowed (the first-pair RoomName, whose reading keeps blanks): quoted
// only for an "&" or a double quote.
std::string FormatParamItem(const std::string& key, const std::string& value, bool blanksAllowed = false);

// Every value of the key in order, as written (no defaults); a text may name a key twice.
std::vector<std::string> ParamValues(const std::string& text, const std::string& key);
// The text without any item of the key (each with the "&" before it); the rest is kept
// byte for byte. A quoted item ("Key=a&b") counts as one item.
std::string RemoveParamItems(const std::string& text, const std::string& key);

// The default that replaces an empty or missing value of a key ("" for keys without one).
std::string KeyDefault(const std::string& key);

} // namespace kastrel
