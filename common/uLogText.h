#pragma once
// Text that came from a peer (a command, a path, a header, a name), made fit for one log line:
// control bytes become "\r", "\n", "\t" or "\xNN", so that no peer can start a line of its own,
// and a long text is cut with "..." so that one request cannot fill the log.
#include <cstddef>
#include <string>
#include <string_view>

namespace kastrel {

constexpr std::size_t LOG_TEXT_MAX = 512; // bytes of the shown form, "..." not counted

// The escaped form, cut at max bytes (never inside an escape or a UTF-8 character) + "...".
std::string LogText(std::string_view text, std::size_t max = LOG_TEXT_MAX);

// The last line of defence of the log writers: a message that still holds a CR, LF or another
// control character but tab has them escaped, so it stays one line and cannot drive a terminal
// that shows the log (nothing else is changed and nothing is cut). Returns message when it
// holds none.
std::string OneLine(const std::string& message);

} // namespace kastrel
