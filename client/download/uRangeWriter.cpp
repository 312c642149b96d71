/*
 * Writes received ranges to a file descriptor, either directly or through one worker thread fed by
 * swapping two buffers. The caller owns FFill; FWriting belongs to the worker while FPending is
 * set. Each file goes Begin, then fill and Submit repeatedly, then Drain.
 */
#include "client/download/uRangeWriter.h"

#include <cerrno>
#include <unistd.h>

namespace kastrel::client {

TRangeWriter::~TRangeWriter() {
    {
        std::lock_guard lock(FMutex);
        FStop = true;
    }
    FChanged.notify_all();
    if (FThread.joinable()) FThread.join();
}

int TRangeWriter::WriteAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 counts as EIO, or the loop would never end.
        if (n <= 0) return n < 0 ? errno : EIO;
        off += static_cast<size_t>(n);
    }
    return 0;
}

void TRangeWriter::Begin(int fd, bool overlapped) {
    // Run reads FFd when it picks a range up, so a pending one must finish before the descriptor
    // changes.
    Drain();
    std::lock_guard lock(FMutex);
    FFd = fd;
    FError = 0;
    FOverlapped = overlapped;
    FFill.clear();
    if (overlapped && !FThread.joinable()) FThread = std::thread([this] { Run(); });
}

bool TRangeWriter::Submit() {
    if (!FOverlapped) {
        if (FError == 0) FError = WriteAll(FFd, FFill);
        FFill.clear();
        return FError == 0;
    }
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [&] { return !FPending; });
    // The error stays until the next Begin, and later ranges are dropped.
    if (FError != 0) {
        FFill.clear();
        return false;
    }
    FWriting.swap(FFill); // both keep their capacity: no allocation per range
    FFill.clear();
    FPending = true;
    lock.unlock();
    FChanged.notify_all();
    return true;
}

bool TRangeWriter::Drain() {
    std::unique_lock lock(FMutex);
    FChanged.wait(lock, [&] { return !FPending; });
    return FError == 0;
}

void TRangeWriter::Run() {
    std::unique_lock lock(FMutex);
    for (;;) {
        FChanged.wait(lock, [&] { return FPending || FStop; });
        // FStop ends the loop only once nothing is pending.
        if (!FPending) return;
        int fd = FFd;
        // Unlocked while writing, so the caller can go on filling; FPending keeps Submit from
        // swapping FWriting.
        lock.unlock();
        int error = WriteAll(fd, FWriting);
        lock.lock();
        if (error != 0 && FError == 0) FError = error;
        FWriting.clear();
        FPending = false;
        FChanged.notify_all();
    }
}

} // namespace kastrel::client
