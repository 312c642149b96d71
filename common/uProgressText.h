#pragma once
// The percentage a list cell shows as text ("45", "Uploading 45%"), for the views that draw it
// as a progress bar: a whole number 0..100 at the end of the text, with or without "%".
#include <cctype>
#include <string>

namespace kastrel {

inline bool ProgressOfText(const std::string& text, int& percent) {
    std::size_t end = text.size();
    if (end > 0 && text[end - 1] == '%') --end;
    std::size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
    if (begin == end || end - begin > 3) return false;
    // "-2" is a result code, not a percentage.
    if (begin > 0 && text[begin - 1] == '-') return false;
    const int value = std::stoi(text.substr(begin, end - begin));
    if (value > 100) return false;
    percent = value;
    return true;
}

} // namespace kastrel
