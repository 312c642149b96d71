/*
 * Downloads one URL into a file under the storage roots and answers "0" or "-1". The command
 * handler first takes one of the limited fetch slots, then WriteProject maps the target, learns
 * the size from a HEAD request and has Download append the ranges to a temporary file. That size
 * steers what follows: the loop runs until it is reached, and a byte beyond it fails the fetch.
 * The rename comes last, so the target keeps its earlier content on failure.
 */
#include "server/commands/uWriteProjectCommand.h"

#include "common/uConfig.h"
#include "common/uHttpClient.h"
#include "common/uLog.h"
#include "common/uLogText.h"
#include "server/http/uCommandPaths.h"
#include "server/http/uHttpService.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kastrel::server {

namespace {

// Bytes asked for in one range request, except that the last range is open-ended.
constexpr int64_t CHUNK = 1048576;

// write may take fewer bytes than offered, so the loop goes on from where it stopped: of 16384
// bytes with 10000 taken, the next call offers the remaining 6384. A signal is retried; a return
// of 0 counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Fetches all `length` bytes into fd; false (with a trace line) when the download ends early.
bool Download(THttpClient& client, const std::string& url, int64_t length, int fd, std::uint64_t maxBytes) {
    int64_t pos = 0;
    while (pos < length) {
        // With a length of 2621440 the ranges are 0 to 1048575, 1048576 to 2097151, and then
        // 2097152 with an open end.
        int64_t last = pos + CHUNK <= length ? pos + CHUNK - 1 : -1; // inclusive end; the last is open
        int64_t got = 0;
        bool tooLong = false, writeFailed = false;
        // A server that ignores Range answers 200 with the whole file; the client accepts that
        // only from the start, where it fills the file at once.
        THttpResult r = client.GetRange(url, pos, last, [&](const char* data, size_t n) {
            // Offset in the whole file after this piece. It is checked before the write, so no
            // byte past the announced size or the cap reaches the disk.
            const int64_t after = pos + got + static_cast<int64_t>(n);
            // The assignment sits inside the negation: it records the reason and returns false to
            // the client in one step.
            if (after > length || static_cast<std::uint64_t>(after) > maxBytes) return !(tooLong = true);
            if (!WriteAll(fd, data, n)) return !(writeFailed = true);
            got += static_cast<int64_t>(n);
            return true;
        });
        // The two flags are looked at before r.ok, so that a stop ordered by the callback is
        // traced with its own reason and not as a failed request.
        if (tooLong) {
            RawTrace("写工作文件命令：more bytes than the size " + std::to_string(length) + " - " +
                     LogText(url));
            return false;
        }
        if (writeFailed) {
            RawTrace("写工作文件命令：Error " + std::to_string(errno) + " writing - " + LogText(url));
            return false;
        }
        if (!r.ok) {
            RawTrace("写工作文件命令：Error " + std::to_string(errno) + " - " + LogText(r.error));
            return false;
        }
        if (got == 0) return false; // a chunk that brings nothing ends the loop
        // Advances by what was received, not by CHUNK, so a short answer just makes the next range
        // start earlier.
        pos += got;
    }
    return true;
}

} // namespace

std::string WriteProject(const TStorageRoots* roots, const std::string& urlParam, const std::string& savePath,
                         const TWriteProjectLimits& limits, const std::function<bool()>& cancelled) {
    RawTrace("写工作文件命令：Begin - " + LogText(urlParam));
    std::string url = TrimTrailingSeparator(urlParam);
    // The target is mapped before any folder is made or request sent, so a refused path leaves no
    // trace on disk or network.
    auto target = MapCommandPath(roots, "WriteProject", TrimTrailingSeparator(savePath));
    if (!target) return "-1";
    THttpUrl parsed;
    if (!ParseHttpUrl(url, parsed)) {
        WriteLog("WriteProject: not an http or https URL: " + LogText(url));
        return "-1";
    }
    fs::path file(*target);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);

    // The deadline and the caller's cancel end a transfer within a second, whatever the
    // server does; one kept-alive connection serves the HEAD and every range.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.seconds);
    // Set in the cancel callback and never cleared, so that the log line at the end can tell a
    // missed deadline from a caller that gave up.
    bool pastDeadline = false;
    THttpClientOptions options = limits.http;
    options.cancel = [&] {
        if (std::chrono::steady_clock::now() >= deadline) pastDeadline = true;
        return pastDeadline || (cancelled && cancelled());
    };
    THttpClient client(options);
    RawTrace("----->>" + LogText(url));
    // The size is needed up front: Download counts towards it, and zero or a negative value ends
    // the command here. That also makes the unsigned cast in the next check harmless.
    int64_t length = client.Head(url);
    if (length <= 0) return "-1";
    if (static_cast<std::uint64_t>(length) > limits.maxBytes) {
        WriteLog("WriteProject: " + LogText(url) + " has " + std::to_string(length) + " bytes, more than " +
                 std::to_string(limits.maxBytes >> 20) + " MiB (WriteProjectMaxMiB); not fetched");
        return "-1";
    }

    // The temporary file lies in the target's own folder because rename can't replace a file
    // across file systems. mkostemp overwrites the six X with a unique suffix, so two fetches for
    // one target don't share a file.
    std::string tmp = file.parent_path().string() + "/." + file.filename().string() + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        WriteLog("WriteProject: cannot create a file in " + file.parent_path().string() + ": " +
                 std::strerror(errno));
        return "-1";
    }
    ::fchmod(fd, 0644);
    bool complete = Download(client, url, length, fd, limits.maxBytes);
    if (::fsync(fd) != 0 || ::close(fd) != 0) complete = false;
    // The rename is tried only after a complete download; if either fails, the temporary file is
    // removed.
    if (!complete || ::rename(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        WriteLog("WriteProject: " + LogText(url) + " did not arrive whole" +
                 (pastDeadline ? " within " + std::to_string(limits.seconds) + " s (WriteProjectSeconds)"
                  : cancelled && cancelled() ? std::string(" before the answer was given up")
                                             : std::string()) +
                 "; " + file.string() + " left as it was");
        return "-1";
    }
    RawTrace("写工作文件命令：End - " + LogText(urlParam));
    return "0";
}

void AddProjectWriterCommand(THttpCommandService& service, const TStorageRoots* roots,
                             TWriteProjectLimits limits) {
    // Shared by the copies of the handler, so that requests on different workers count against the
    // same limit.
    auto running = std::make_shared<std::atomic<unsigned>>(0);
    service.AddCommand("/WriteProject", [roots, limits, running](const THttpRequestInfo& r,
                                                                 std::string& reply) {
        // The other commands keep workers of their own, however many fetches are asked for.
        if (running->fetch_add(1) >= std::max(1u, limits.atOnce)) {
            // The refused request gives back its own increment. With atOnce at 4, a fifth request
            // reads 4, is refused, and the count returns to 4.
            running->fetch_sub(1);
            WriteLog("WriteProject: " + std::to_string(limits.atOnce) + " fetches are running; " +
                     LogText(r.Param("Path")) + " from " + r.remoteIP + " refused");
            reply = "-1";
            return;
        }
        // Gives the slot back on leaving the handler, also when WriteProject throws; a lost slot
        // would lower the limit until the program restarts.
        struct TRelease {
            std::atomic<unsigned>& n;
            ~TRelease() { n.fetch_sub(1); }
        } release{*running};
        reply =
            WriteProject(roots, r.Param("Path"), r.Param("SavePath"), limits, [&r] { return r.Cancelled(); });
    });
}

} // namespace kastrel::server
