#pragma once
// What Receptra remembers for its status page: the files and course folders delivered last,
// the refusals, packagings and publisher transfers of the last hour, the received bytes per
// minute of the last hour and each connection's rate over the last seconds. The engines
// report through IRecvEvents and the observers; a sampler thread reads the byte counters
// once a second. Nothing here is on the data path: events come once per file or request.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/recv/uRecvStats.h"

namespace kastrel::server {

struct TRefusalEvent {
    std::int64_t at = 0;
    std::string reason; // RefusalName, or "http" for the HTTP port
    std::string sender;
    std::string detail;
};

struct TPackagingEvent {
    std::int64_t at = 0;
    std::string kind;    // "package" (/DisposeMp4) or "transcode" (/ConvetMp4)
    std::string subject; // what the caller named (the description URL, the source path)
    std::string outcome; // "ok", "no_video", "no_picture", "refused", "failed"
    std::string reply;
    std::int64_t tookMs = 0;
};

struct TServedEvent {
    std::int64_t at = 0;
    std::string peer, path;
    int status = 0;
    std::uint64_t bytes = 0;
};

// The rate of one connection: bytes per second over the samples of the last seconds.
struct TConnectionRate {
    std::uint64_t id = 0;
    double bytesPerSecond = 0;
};

class TStatusBoard : public IRecvEvents {
public:
    static constexpr std::size_t FILES_KEPT = 100;
    static constexpr std::size_t FOLDERS_KEPT = 50;
    static constexpr std::int64_t WINDOW_S = 3600; // refusals, packagings, the chart
    static constexpr std::size_t RATE_SAMPLES = 6; // a connection's rate spans 5 s
    static constexpr std::size_t SERVED_KEPT = 50;
    static constexpr std::size_t EVENTS_KEPT = 2000; // of one kind within the hour

    using TWallClock = std::function<std::int64_t()>; // seconds since the epoch
    explicit TStatusBoard(TWallClock clock = {});
    ~TStatusBoard(); // stops the sampler
    TStatusBoard(const TStatusBoard&) = delete;
    TStatusBoard& operator=(const TStatusBoard&) = delete;

    // IRecvEvents (engine threads)
    void FileDelivered(const TDeliveredFile& file) override;
    void ConnectionEnded(const TEndedConnection& connection) override;
    void Refused(ERecvRefusal reason, const std::string& sender, const std::string& detail) override;

    void HttpRefused(const std::string& sender, const std::string& document);
    void Packaging(TPackagingEvent event);
    void Served(TServedEvent event);

    // One sample: the engine's file-byte total and its connections now. The sampler calls it
    // each second; tests call it with their own times.
    void Sample(std::int64_t nowMs, std::uint64_t fileBytes, const std::vector<TConnectionRow>& rows);
    // Starts the thread that calls Sample each second from these sources.
    void StartSampler(std::function<std::uint64_t()> fileBytes,
                      std::function<std::vector<TConnectionRow>()> rows);
    void StopSampler();

    std::vector<TDeliveredFile> Files() const;                     // newest first
    std::vector<TEndedConnection> Folders() const;                 // newest first
    std::vector<TRefusalEvent> Refusals() const;                   // of the last hour, newest first
    std::vector<TPackagingEvent> Packagings() const;               // of the last hour, newest first
    std::vector<TServedEvent> ServedFiles() const;                 // newest first
    std::map<std::string, std::uint64_t> RefusalsByReason() const; // of the last hour
    // Received file bytes per minute, the oldest of the last 60 minutes first, with the
    // wall-clock second at which the first minute began.
    std::vector<std::uint64_t> Minutes(std::int64_t& firstMinuteAt) const;
    std::vector<TConnectionRate> Rates() const;
    std::uint64_t PackagingCount(const std::string& kind, const std::string& outcome) const;

private:
    std::int64_t Now() const;
    template <typename T> void Trim(std::deque<T>& events, std::int64_t now) const;
    void SamplerLoop();

    TWallClock FClock;
    mutable std::mutex FLock;
    std::deque<TDeliveredFile> FFiles;
    std::deque<TEndedConnection> FFolders;
    std::deque<TRefusalEvent> FRefusals;
    std::deque<TPackagingEvent> FPackagings;
    std::deque<TServedEvent> FServed;
    std::map<std::pair<std::string, std::string>, std::uint64_t> FPackagingCounts; // kind, outcome
    // Bytes per minute: minute number (wall second / 60) -> bytes.
    std::map<std::int64_t, std::uint64_t> FMinutes;
    bool FSampled = false;
    std::uint64_t FLastBytes = 0;
    struct TRateSample {
        std::int64_t ms;
        std::uint64_t bytes;
    };
    std::map<std::uint64_t, std::deque<TRateSample>> FRates;

    std::function<std::uint64_t()> FBytesSource;
    std::function<std::vector<TConnectionRow>()> FRowsSource;
    std::mutex FSamplerLock;
    std::condition_variable FSamplerWake;
    bool FSamplerStop = false;
    std::thread FSampler;
};

} // namespace kastrel::server
