#include "common/platform/uProcess.h"

namespace kastrel {

namespace {

// One argument as the C runtime's command-line splitting gives it back: in double quotes,
// each quote escaped, and the backslashes before a quote (or before the closing one) doubled.
std::string Quoted(const std::string& arg) {
    std::string out = "\"";
    std::size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') {
            out.append(slashes * 2 + 1, '\\');
        } else {
            out.append(slashes, '\\');
        }
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, '\\');
    out += '"';
    return out;
}

} // namespace

std::string CommandLineOf(const std::string& program, const std::vector<std::string>& args) {
    // The program's own name follows other rules (no escapes): it cannot hold a quote.
    std::string line = "\"" + program + "\"";
    for (const std::string& a : args) line += " " + Quoted(a);
    return line;
}

} // namespace kastrel
