#pragma once
// The line protocol between receptrad and its media helper: one text line per message,
// "word arguments\n", over the helper's standard input and output.
//   receptrad -> helper: "go", "stop", "grab <path>"
//   helper -> receptrad: "checked <code> <duration ms>", "start <code>", "progress <n>",
//                        "log <text>", "result <n>", "grab <result> <ms> <w> <h> <why>"
#include <chrono>
#include <string>

namespace kastrel::server::media {

// Reads lines from a descriptor with a deadline; keeps what it read past a line.
class TLineReader {
public:
    explicit TLineReader(int fd) : FFd(fd) {}
    enum class EResult { Line, Timeout, Closed };
    // Waits for one whole line (without its "\n") until the deadline.
    EResult Read(std::string& line, std::chrono::steady_clock::time_point deadline);
    // Reads what is there without waiting; Line when a whole line is now buffered.
    EResult Poll(std::string& line);
    int Fd() const { return FFd; }

private:
    bool TakeLine(std::string& line);
    int FFd;
    std::string FBuffer;
    bool FClosed = false;
};

// Writes the whole line and its "\n"; false when the other side is gone.
bool WriteLine(int fd, const std::string& line);

// Splits "word rest" at the first space.
std::string Word(const std::string& line, std::string* rest = nullptr);

// Lines longer than this are a broken peer, not a message.
inline constexpr std::size_t MAX_LINE = 16384;

} // namespace kastrel::server::media
