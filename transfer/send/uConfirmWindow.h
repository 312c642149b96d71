#pragma once
// The files of a job that are on the wire and not yet confirmed. The server confirms each
// file's end in the order the files were sent, so the oldest entry is the one each
// confirmation belongs to. Bounded by a count of files and of bytes, so that a failure
// never leaves more than a window's worth to send again and a confirmation never waits
// behind more data than the link moves within the confirmation time-out.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace kastrel::client {

struct TInFlight {
    std::string fileKey;    // resume-store key of the file
    std::string target;     // target path, for the log
    std::int64_t size = 0;  // the file's size on the server once confirmed
    std::int64_t bytes = 0; // bytes sent for it in this attempt (what the window holds)
    bool hasStart = true;   // a send-start record may be in the store, which the confirmation clears
};

class TConfirmWindow {
public:
    TConfirmWindow(std::size_t maxFiles, std::int64_t maxBytes)
        : FMaxFiles(maxFiles ? maxFiles : 1), FMaxBytes(maxBytes) {}

    void Push(TInFlight file) {
        FBytes += file.bytes;
        FFiles.push_back(std::move(file));
    }
    // No further file may go out before a confirmation.
    bool Full() const { return FFiles.size() >= FMaxFiles || (!FFiles.empty() && FBytes >= FMaxBytes); }
    bool Empty() const { return FFiles.empty(); }
    std::size_t Count() const { return FFiles.size(); }
    const TInFlight& Oldest() const { return FFiles.front(); }
    // The file a confirmation belongs to; nothing when none is outstanding.
    std::optional<TInFlight> Confirm() {
        if (FFiles.empty()) return std::nullopt;
        TInFlight f = std::move(FFiles.front());
        FFiles.pop_front();
        FBytes -= f.bytes;
        return f;
    }
    void Clear() {
        FFiles.clear();
        FBytes = 0;
    }

private:
    std::size_t FMaxFiles;
    std::int64_t FMaxBytes;
    std::int64_t FBytes = 0;
    std::deque<TInFlight> FFiles;
};

} // namespace kastrel::client
