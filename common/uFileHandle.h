#pragma once
// An open file descriptor that closes itself: every return path of a function that opens a
// file leaves it closed, and the one close whose result matters (after writing) is Close().
#include <unistd.h>

namespace kastrel {

class TFileHandle {
public:
    TFileHandle() = default;
    explicit TFileHandle(int fd) : FFd(fd) {}
    ~TFileHandle() { Close(); }
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    TFileHandle(TFileHandle&& other) noexcept : FFd(other.FFd) { other.FFd = -1; }
    TFileHandle& operator=(TFileHandle&& other) noexcept {
        if (this != &other) {
            Close();
            FFd = other.FFd;
            other.FFd = -1;
        }
        return *this;
    }
    int Fd() const { return FFd; }
    // Hands the descriptor over (-1 when none); the handle is closed afterwards.
    int Release() {
        int fd = FFd;
        FFd = -1;
        return fd;
    }
    bool IsOpen() const { return FFd >= 0; }
    // 0, or -1 with errno set when the close reported an error (a write that failed late);
    // the descriptor is gone either way. Closing a closed handle is 0.
    int Close() {
        if (FFd < 0) return 0;
        int rc = ::close(FFd);
        FFd = -1;
        return rc;
    }

private:
    int FFd = -1;
};

} // namespace kastrel
