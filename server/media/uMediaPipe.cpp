/*
 * Turns a byte stream on a descriptor into whole text lines and back. Read waits by repeating
 * Poll, which moves available bytes into FBuffer and lets TakeLine cut off one line at a time.
 * Bytes past that line stay in FBuffer for the next call, so one reader must serve a descriptor
 * for its whole life.
 */
#include "server/media/uMediaPipe.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace kastrel::server::media {

bool TLineReader::TakeLine(std::string& line) {
    const auto nl = FBuffer.find('\n');
    if (nl == std::string::npos) return false;
    line = FBuffer.substr(0, nl);
    FBuffer.erase(0, nl + 1);
    return true;
}

TLineReader::EResult TLineReader::Poll(std::string& line) {
    char buf[4096];
    for (;;) {
        // Buffered lines go out before FClosed is looked at, so messages sent just before the peer
        // ended still arrive. An unfinished last line is dropped.
        if (TakeLine(line)) return EResult::Line;
        if (FClosed) return EResult::Closed;
        // Reads only what is there, so that a blocking descriptor never blocks here.
        pollfd p{FFd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return ready < 0 ? (FClosed = true, EResult::Closed) : EResult::Timeout;
        const ssize_t n = ::read(FFd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            FClosed = true;
            continue;
        }
        FBuffer.append(buf, static_cast<std::size_t>(n));
        // A peer that never ends its line is treated as gone.
        if (FBuffer.size() > MAX_LINE && FBuffer.find('\n') == std::string::npos) FClosed = true;
    }
}

TLineReader::EResult TLineReader::Read(std::string& line, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Polls before checking the time, so a line that is already there is returned even after
        // the deadline.
        EResult r = Poll(line);
        if (r != EResult::Timeout) return r;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return EResult::Timeout;
        pollfd p{FFd, POLLIN, 0};
        // Sleeps at most 1000 ms a round, which also keeps a far deadline within int. The outcome
        // is left to the next Poll.
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (rc < 0 && errno != EINTR) return EResult::Closed;
    }
}

// A write may take only part of the data, so the loop goes on from where it stopped. After false,
// part of the line may already have been sent.
bool WriteLine(int fd, const std::string& line) {
    std::string data = line + "\n";
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd w{fd, POLLOUT, 0};
                if (::poll(&w, 1, 1000) <= 0) return false;
                continue;
            }
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// "grab /a b.mp4" gives "grab" and the rest "/a b.mp4"; without a space the rest is empty. rest
// must not point to line itself, as it is written before the word is cut.
std::string Word(const std::string& line, std::string* rest) {
    const auto sp = line.find(' ');
    if (rest) *rest = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    return line.substr(0, sp);
}

} // namespace kastrel::server::media
