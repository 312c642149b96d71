#include "common/uLogText.h"

#include <algorithm>

namespace kastrel {

namespace {

void Escape(unsigned char c, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    switch (c) {
    case '\r':
        out += "\\r";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
}

bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

} // namespace

std::string LogText(std::string_view text, std::size_t max) {
    std::string out;
    out.reserve(std::min(text.size(), max) + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t before = out.size();
        if (IsControl(c))
            Escape(c, out);
        else
            out += static_cast<char>(c);
        if (out.size() > max) {
            out.resize(before);
            // Back to the start of a UTF-8 character, so the cut leaves no broken one.
            std::size_t cut = out.size();
            while (cut > 0 && (static_cast<unsigned char>(out[cut - 1]) & 0xC0) == 0x80) --cut;
            if (cut > 0 && static_cast<unsigned char>(out[cut - 1]) >= 0xC0) {
                // out[cut-1] leads a character whose continuation bytes were all kept only if
                // the character is complete; a lead byte at the end is always incomplete.
                const auto lead = static_cast<unsigned char>(out[cut - 1]);
                std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
                if (out.size() - (cut - 1) < len) out.resize(cut - 1);
            }
            out += "...";
            return out;
        }
    }
    return out;
}

std::string OneLine(const std::string& message) {
    const auto unsafe = [](char ch) { return ch != '\t' && IsControl(static_cast<unsigned char>(ch)); };
    if (std::none_of(message.begin(), message.end(), unsafe)) return message;
    std::string out;
    out.reserve(message.size() + 8);
    for (char ch : message) {
        if (unsafe(ch))
            Escape(static_cast<unsigned char>(ch), out);
        else
            out += ch;
    }
    return out;
}

} // namespace kastrel
