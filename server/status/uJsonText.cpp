/*
 * Appends JSON to one growing string, with no tree built in between. Calls that write a key or a
 * value first go through Value, where two flags settle whether a comma is due. Object and Array
 * push their bracket on FOpen, and End pops it to pick the match. Pairing keys with values is left
 * to the caller.
 */
#include "server/status/uJsonText.h"

#include <cmath>
#include <cstdio>

namespace kastrel::server {

namespace {
// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // A sequence cut off by the end of the text gives 0 here, before its later bytes are read.
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    // E0 with a second byte below A0 is an overlong form; ED with A0 or above is a surrogate, as
    // ED A0 80 would be U+D800.
    if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return 0;
    if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
    return n;
}
} // namespace

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t n = Utf8Length(text, i);
        // Skipping a single byte keeps a good character that follows a bad one; a trailing E2 82
        // gives two replacements.
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(text.substr(i, n));
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c == '<') {
            out += "\\u003c"; // the document may be read inside a page
        } else {
            out += static_cast<char>(c);
        }
        i += n;
    }
    return out + "\"";
}

// The key has already taken the comma, so its value takes none: {"a":1 followed by Key("b") gives
// {"a":1,"b":.
void TJsonText::Value() {
    if (FAfterKey) {
        FAfterKey = false;
        return;
    }
    if (!FFirst) FText += ',';
    FFirst = false;
}

TJsonText& TJsonText::Object() {
    Value();
    FText += '{';
    FOpen += '{';
    FFirst = true;
    return *this;
}

TJsonText& TJsonText::Array() {
    Value();
    FText += '[';
    FOpen += '[';
    FFirst = true;
    return *this;
}

TJsonText& TJsonText::End() {
    if (FOpen.empty()) return *this;
    FText += FOpen.back() == '{' ? '}' : ']';
    FOpen.pop_back();
    // The closed container is itself an element of its parent, so the next sibling needs a comma
    // even after an empty one.
    FFirst = false;
    return *this;
}

TJsonText& TJsonText::Key(std::string_view name) {
    Value();
    FText += JsonString(name) + ":";
    FAfterKey = true;
    return *this;
}

TJsonText& TJsonText::Str(std::string_view value) {
    Value();
    FText += JsonString(value);
    return *this;
}

TJsonText& TJsonText::Num(std::int64_t value) {
    Value();
    FText += std::to_string(value);
    return *this;
}

TJsonText& TJsonText::UNum(std::uint64_t value) {
    Value();
    FText += std::to_string(value);
    return *this;
}

TJsonText& TJsonText::Dbl(double value) {
    Value();
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) {
        FText += "null";
        return *this;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", value);
    FText += buf;
    return *this;
}

TJsonText& TJsonText::Bool(bool value) {
    Value();
    FText += value ? "true" : "false";
    return *this;
}

} // namespace kastrel::server
