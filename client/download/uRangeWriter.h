#pragma once
// Appends the ranges a download receives to its file on a thread of its own, so that the
// next range is on the wire while the last one is written: one buffer fills while the other
// is written. A file of one range is written on the caller's thread (no hand-off).
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kastrel::client {

class TRangeWriter {
public:
    TRangeWriter() = default;
    ~TRangeWriter(); // waits for the write in flight
    TRangeWriter(const TRangeWriter&) = delete;
    TRangeWriter& operator=(const TRangeWriter&) = delete;

    // The next writes go to fd at its offset; overlapped: on the writer thread.
    void Begin(int fd, bool overlapped);
    // The buffer to fill; empty after Begin and after each Submit.
    std::string& Buffer() { return FFill; }
    // Hands the filled buffer over (overlapped) or writes it now. False once a write has
    // failed; Error() then holds its errno.
    bool Submit();
    // Waits until everything handed over is written (before the file's offset or size is
    // touched, or the file is closed). False when a write failed.
    bool Drain();
    int Error() const { return FError; }

private:
    static int WriteAll(int fd, const std::string& bytes); // 0 or an errno
    void Run();

    std::string FFill;
    bool FOverlapped = false;
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::string FWriting; // guarded: handed to the thread while FPending
    bool FPending = false;
    bool FStop = false;
    int FFd = -1;
    int FError = 0;
    std::thread FThread; // started at the first overlapped file
};

} // namespace kastrel::client
