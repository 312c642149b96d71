/*
 * Collects events and byte counters from several threads and hands out copies for display.
 * Reporting calls put entries at the front of bounded deques, while Sample turns a running byte
 * total into per-minute sums and keeps a short history per connection. FLock guards this data; the
 * sampler thread's stop flag has its own lock, FSamplerLock. Readers work out windows and rates
 * when asked, so old entries may still be stored but are left out of the hourly lists.
 */
#include "server/status/uStatusBoard.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>

namespace kastrel::server {

namespace {
// The newest entry is at the front, so going over the cap drops the oldest.
template <typename T> void PushCapped(std::deque<T>& q, T item, std::size_t cap) {
    q.push_front(std::move(item));
    while (q.size() > cap) q.pop_back();
}
template <typename T> std::vector<T> Copy(const std::deque<T>& q) {
    return std::vector<T>(q.begin(), q.end());
}
std::int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
} // namespace

TStatusBoard::TStatusBoard(TWallClock clock) : FClock(std::move(clock)) {}

// The thread uses this object's members and must be joined before they go; destroying a joinable
// std::thread would also end the process.
TStatusBoard::~TStatusBoard() {
    StopSampler();
}

std::int64_t TStatusBoard::Now() const {
    return FClock ? FClock() : static_cast<std::int64_t>(std::time(nullptr));
}

// Stops at the first entry young enough, which relies on the oldest being at the back. An entry
// exactly WINDOW_S old stays, matching the test the readers use.
template <typename T> void TStatusBoard::Trim(std::deque<T>& events, std::int64_t now) const {
    while (!events.empty() && events.back().at < now - WINDOW_S) events.pop_back();
}

void TStatusBoard::FileDelivered(const TDeliveredFile& file) {
    std::lock_guard<std::mutex> lk(FLock);
    PushCapped(FFiles, file, FILES_KEPT);
}

namespace {
std::string AddressOf(const std::string& sender) {
    const std::size_t colon = sender.rfind(':');
    return colon == std::string::npos ? sender : sender.substr(0, colon);
}
// One folder holds the other, or they are the same.
bool SameTree(const std::string& a, const std::string& b) {
    const std::string& shorter = a.size() <= b.size() ? a : b;
    const std::string& longer = a.size() <= b.size() ? b : a;
    // A shared prefix is not enough: "/s/CW1" and "/s/CW10" match up to the "0", which is no
    // separator, so they count as different trees.
    if (longer.compare(0, shorter.size(), shorter) != 0) return false;
    return longer.size() == shorter.size() || longer[shorter.size()] == '/' || longer[shorter.size()] == '\\';
}
} // namespace

void TStatusBoard::ConnectionEnded(const TEndedConnection& connection) {
    // A connection that only asked (or failed before its first file) delivered no folder.
    if (connection.files == 0) return;
    std::lock_guard<std::mutex> lk(FLock);
    // A job sent over several connections at once is one delivery: connections from the same
    // address, begun together, whose folders lie in one tree.
    const std::string address = AddressOf(connection.sender);
    // Only the 16 newest entries are candidates for merging.
    for (std::size_t i = 0; i < FFolders.size() && i < 16; ++i) {
        TEndedConnection& f = FFolders[i];
        // With an entry that began at 100 and ended at 130, a connection begun at 102 can join it
        // and one begun at 103 cannot. One begun after the entry ended is a new delivery, however
        // close the start times.
        if (AddressOf(f.sender) != address || std::abs(f.began - connection.began) > 2 ||
            connection.began > f.ended || !SameTree(f.folder, connection.folder))
            continue;
        // The merge happens in place: the entry keeps its position in the list and the sender of
        // the connection reported first.
        f.folder = CommonFolder(f.folder, connection.folder);
        f.files += connection.files;
        f.bytes += connection.bytes;
        f.began = std::min(f.began, connection.began);
        f.ended = std::max(f.ended, connection.ended);
        return;
    }
    PushCapped(FFolders, connection, FOLDERS_KEPT);
}

void TStatusBoard::Refused(ERecvRefusal reason, const std::string& sender, const std::string& detail) {
    std::lock_guard<std::mutex> lk(FLock);
    const std::int64_t now = Now();
    Trim(FRefusals, now);
    PushCapped(FRefusals, TRefusalEvent{now, RefusalName(reason), sender, detail}, EVENTS_KEPT);
}

void TStatusBoard::HttpRefused(const std::string& sender, const std::string& document) {
    std::lock_guard<std::mutex> lk(FLock);
    const std::int64_t now = Now();
    // HTTP refusals share this deque with the engine's, so EVENTS_KEPT bounds both together.
    Trim(FRefusals, now);
    PushCapped(FRefusals, TRefusalEvent{now, "http", sender, document}, EVENTS_KEPT);
}

void TStatusBoard::Packaging(TPackagingEvent event) {
    std::lock_guard<std::mutex> lk(FLock);
    if (event.at == 0) event.at = Now();
    // These totals are not trimmed with the hour; they count from the creation of the board.
    ++FPackagingCounts[{event.kind, event.outcome}];
    Trim(FPackagings, event.at);
    PushCapped(FPackagings, std::move(event), EVENTS_KEPT);
}

void TStatusBoard::Served(TServedEvent event) {
    std::lock_guard<std::mutex> lk(FLock);
    if (event.at == 0) event.at = Now();
    PushCapped(FServed, std::move(event), SERVED_KEPT);
}

void TStatusBoard::Sample(std::int64_t nowMs, std::uint64_t fileBytes,
                          const std::vector<TConnectionRow>& rows) {
    std::lock_guard<std::mutex> lk(FLock);
    const std::int64_t minute = nowMs / 60000;
    // The total is cumulative, so the difference is what counts, and the first sample only sets
    // the baseline. Totals of 1000, 1500, 200 and 260 add 500, nothing and 60: a drop is taken as
    // a new baseline.
    if (FSampled && fileBytes >= FLastBytes) FMinutes[minute] += fileBytes - FLastBytes;
    // A quiet minute gets an entry too, so that the newest key, from which Minutes counts back,
    // moves on. At minute 1000 the loop below drops 940 and older, leaving 60.
    FMinutes.try_emplace(minute, 0);
    FSampled = true;
    FLastBytes = fileBytes;
    while (!FMinutes.empty() && FMinutes.begin()->first <= minute - 60) FMinutes.erase(FMinutes.begin());

    // Connections absent from this sample lose their history, so FRates does not grow with ended
    // ones.
    std::set<std::uint64_t> open;
    for (const TConnectionRow& r : rows) {
        open.insert(r.id);
        auto& samples = FRates[r.id];
        samples.push_back({nowMs, r.totalBytes});
        while (samples.size() > RATE_SAMPLES) samples.pop_front();
    }
    for (auto it = FRates.begin(); it != FRates.end();)
        it = open.count(it->first) ? std::next(it) : FRates.erase(it);
}

void TStatusBoard::StartSampler(std::function<std::uint64_t()> fileBytes,
                                std::function<std::vector<TConnectionRow>()> rows) {
    // A running thread must be joined first: it reads the two sources replaced below, and
    // assigning over a joinable std::thread would end the process.
    StopSampler();
    FBytesSource = std::move(fileBytes);
    FRowsSource = std::move(rows);
    {
        std::lock_guard<std::mutex> lk(FSamplerLock);
        FSamplerStop = false;
    }
    FSampler = std::thread([this] { SamplerLoop(); });
}

void TStatusBoard::StopSampler() {
    {
        // Setting the flag under the lock means the loop cannot miss the wake between testing it
        // and going to sleep. The join waits for a sample in progress, so the caller must not hold
        // a lock that either source needs.
        std::lock_guard<std::mutex> lk(FSamplerLock);
        FSamplerStop = true;
    }
    FSamplerWake.notify_all();
    if (FSampler.joinable()) FSampler.join();
}

void TStatusBoard::SamplerLoop() {
    std::unique_lock<std::mutex> lk(FSamplerLock);
    while (!FSamplerStop) {
        // Unlocked while sampling, so a slow source does not keep StopSampler from setting the
        // flag.
        lk.unlock();
        Sample(WallMs(), FBytesSource(), FRowsSource());
        lk.lock();
        // The wait follows the work, so the period is one second plus the time a sample takes. The
        // predicate ends the wait early on a stop and ignores spurious wakes.
        FSamplerWake.wait_for(lk, std::chrono::seconds(1), [this] { return FSamplerStop; });
    }
}

std::vector<TDeliveredFile> TStatusBoard::Files() const {
    std::lock_guard<std::mutex> lk(FLock);
    return Copy(FFiles);
}

std::vector<TEndedConnection> TStatusBoard::Folders() const {
    std::lock_guard<std::mutex> lk(FLock);
    return Copy(FFolders);
}

std::vector<TRefusalEvent> TStatusBoard::Refusals() const {
    std::lock_guard<std::mutex> lk(FLock);
    std::vector<TRefusalEvent> out;
    // Filtered again here because trimming happens only when a new event arrives; after a quiet
    // spell the deque may hold older ones.
    const std::int64_t since = Now() - WINDOW_S;
    for (const auto& e : FRefusals)
        if (e.at >= since) out.push_back(e);
    return out;
}

std::map<std::string, std::uint64_t> TStatusBoard::RefusalsByReason() const {
    std::map<std::string, std::uint64_t> out;
    // Refusals takes FLock itself, so this method must not hold it: the mutex is not recursive.
    for (const auto& e : Refusals()) ++out[e.reason];
    return out;
}

std::vector<TPackagingEvent> TStatusBoard::Packagings() const {
    std::lock_guard<std::mutex> lk(FLock);
    std::vector<TPackagingEvent> out;
    const std::int64_t since = Now() - WINDOW_S;
    for (const auto& e : FPackagings)
        if (e.at >= since) out.push_back(e);
    return out;
}

std::vector<TServedEvent> TStatusBoard::ServedFiles() const {
    std::lock_guard<std::mutex> lk(FLock);
    return Copy(FServed);
}

std::uint64_t TStatusBoard::PackagingCount(const std::string& kind, const std::string& outcome) const {
    std::lock_guard<std::mutex> lk(FLock);
    auto it = FPackagingCounts.find({kind, outcome});
    return it == FPackagingCounts.end() ? 0 : it->second;
}

std::vector<std::uint64_t> TStatusBoard::Minutes(std::int64_t& firstMinuteAt) const {
    std::lock_guard<std::mutex> lk(FLock);
    // The chart ends at the newest sampled minute, or at the present one before any sample. With
    // last at 1000 the first minute is 941, firstMinuteAt is 56460, and minute 1000 lands at index
    // 59; minutes without an entry stay 0.
    const std::int64_t last = FMinutes.empty() ? Now() / 60 : FMinutes.rbegin()->first;
    firstMinuteAt = (last - 59) * 60;
    std::vector<std::uint64_t> out(60, 0);
    for (const auto& [m, bytes] : FMinutes)
        if (m > last - 60) out[static_cast<std::size_t>(m - (last - 59))] = bytes;
    return out;
}

std::vector<TConnectionRate> TStatusBoard::Rates() const {
    std::lock_guard<std::mutex> lk(FLock);
    std::vector<TConnectionRate> out;
    for (const auto& [id, s] : FRates) {
        TConnectionRate r{id, 0};
        // The rate stays 0 with a single sample, when the clock has not advanced, or when the
        // counter fell, which would wrap the unsigned difference. From 0 bytes at 10000 ms to
        // 1000000 at 15000 ms gives 200000 bytes per second.
        if (s.size() >= 2 && s.back().ms > s.front().ms && s.back().bytes >= s.front().bytes)
            r.bytesPerSecond = static_cast<double>(s.back().bytes - s.front().bytes) * 1000.0 /
                               static_cast<double>(s.back().ms - s.front().ms);
        out.push_back(r);
    }
    return out;
}

} // namespace kastrel::server
