/*
 * Downloads a file to a storage path so that the target is either replaced whole or left alone.
 * WriteProject maps the path, checks the URL, asks the source for the size, lets Download fetch
 * that many bytes into a temporary file, and renames it over the target once it is on disk. The
 * reply is "0", or "-1" on failure.
 */
#include "server/uProjectWriter.h"

#include "common/uLog.h"
#include "server/uCommandPaths.h"
#include "server/uHttpService.h"
#include "server/uRangeSource.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kastrel::server {

namespace {

constexpr int64_t CHUNK = 1048576;

// write may take only part of the data or be interrupted by a signal, so the loop goes on from
// done.
bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Fetches all `length` bytes into fd; false (with a trace line) when the download ends early.
bool Download(TRangeSource& source, const std::string& url, int64_t length, int fd) {
    int64_t pos = 0;
    std::string body;
    while (pos < length) {
        // With length 2500000 the requests are 0-1048575, 1048576-2097151 and 2097152 onward.
        int64_t to = pos + CHUNK <= length ? pos + CHUNK - 1 : -1; // inclusive end; the last is open
        body.clear();
        TFetchResult r = source.GetRange(url, pos, to, body);
        if (!r.ok) {
            RawTrace("写工作文件命令：Error " + std::to_string(errno) + " - " + r.error + " at " +
                     std::to_string(pos));
            return false;
        }
        // A server that ignores Range answers 200 with the whole file: usable only from the start.
        if (r.status != 206 && !(r.status == 200 && pos == 0)) {
            RawTrace("写工作文件命令：HTTP " + std::to_string(r.status) + " at " + std::to_string(pos));
            return false;
        }
        // An empty answer would leave pos where it is and repeat the same request for ever.
        if (body.empty()) return false;
        if (pos + static_cast<int64_t>(body.size()) > length) {
            RawTrace("写工作文件命令：more bytes than the size " + std::to_string(length) + " - " + url);
            return false;
        }
        if (!WriteAll(fd, body)) {
            RawTrace("写工作文件命令：Error " + std::to_string(errno) + " writing - " + url);
            return false;
        }
        // Advances by what arrived, not by what was asked: after a short answer the next range
        // starts at the first missing byte.
        pos += static_cast<int64_t>(body.size());
    }
    return true;
}

} // namespace

std::string WriteProject(const TStorageRoots* roots, const std::string& urlParam, const std::string& savePath,
                         TRangeSource& source) {
    RawTrace("写工作文件命令：Begin - " + urlParam);
    std::string url = TrimTrailingSeparator(urlParam);
    auto target = MapCommandPath(roots, "WriteProject", TrimTrailingSeparator(savePath));
    if (!target) return "-1";
    if (!IsFetchableUrl(url)) {
        WriteLog("WriteProject: not an http or https URL: " + url);
        return "-1";
    }
    fs::path file(*target);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);

    RawTrace("----->>" + url);
    int64_t length = source.Head(url);
    // An unknown size (-1) and an empty file are both refused before a temporary file is made.
    if (length <= 0) return "-1";

    // In the target's own folder, since rename replaces a file in one step only within a file
    // system. mkostemp fills in the X's.
    std::string tmp = file.parent_path().string() + "/." + file.filename().string() + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        WriteLog("WriteProject: cannot create a file in " + file.parent_path().string() + ": " +
                 std::strerror(errno));
        return "-1";
    }
    ::fchmod(fd, 0644);
    bool complete = Download(source, url, length, fd);
    // fsync comes before the rename, so that a crash does not leave the new name on data still
    // unwritten.
    if (::fsync(fd) != 0 || ::close(fd) != 0) complete = false;
    if (!complete || ::rename(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        WriteLog("WriteProject: " + url + " did not arrive whole; " + file.string() + " left as it was");
        return "-1";
    }
    RawTrace("写工作文件命令：End - " + urlParam);
    return "0";
}

void AddProjectWriterCommand(THttpCommandService& service, const TStorageRoots* roots) {
    service.AddCommand(
        "/WriteProject",
        [roots](const THttpRequestInfo& r, std::string& reply) {
            // A source per request: it keeps connection state that commands running at the same
            // time must not share.
            auto source = MakeRangeSource();
            reply = WriteProject(roots, r.Param("Path"), r.Param("SavePath"), *source);
        },
        TCommandTraits{ECommandCaller::Cms, true});
}

} // namespace kastrel::server
