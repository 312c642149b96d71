#pragma once
// A small JSON writer for the status document: commas and nesting are kept here, strings
// are escaped, and bytes that are not UTF-8 (a peer's path) become U+FFFD so the document
// stays valid.
#include <cstdint>
#include <string>
#include <string_view>

namespace kastrel::server {

std::string JsonString(std::string_view text);

class TJsonText {
public:
    TJsonText& Object();
    TJsonText& Array();
    TJsonText& End(); // closes the innermost object or array
    TJsonText& Key(std::string_view name);
    TJsonText& Str(std::string_view value);
    TJsonText& Num(std::int64_t value);
    TJsonText& UNum(std::uint64_t value);
    TJsonText& Dbl(double value);
    TJsonText& Bool(bool value);
    // Key and value together.
    template <typename T> TJsonText& Field(std::string_view name, const T& value);

    const std::string& Text() const { return FText; }

private:
    void Value(); // the comma before a value, when it needs one
    std::string FText;
    std::string FOpen; // '{' or '[' per level
    bool FFirst = true;
    bool FAfterKey = false;
};

template <typename T> TJsonText& TJsonText::Field(std::string_view name, const T& value) {
    Key(name);
    if constexpr (std::is_same_v<T, bool>)
        return Bool(value);
    else if constexpr (std::is_floating_point_v<T>)
        return Dbl(value);
    else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>)
        return UNum(value);
    else if constexpr (std::is_integral_v<T>)
        return Num(value);
    else
        return Str(value);
}

} // namespace kastrel::server
