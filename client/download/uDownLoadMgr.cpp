/*
 * Downloads the files of a job one after another on a background thread and resumes those that
 * were cut. StartDownLoad stores the job and starts Execute, which hands each entry to
 * DownLoadFile; that checks the path, finds the size, opens a partial file, lets FetchRanges fill
 * it and renames it once complete. The job thread reads the list and the sizes without a lock, so
 * they must not change while it runs. Atomics carry progress to the display, and FTerminate
 * carries the stop request back. After a failed or stopped job the parts and the list of completed
 * files stay on disk for the next start into the same folder.
 */
#include "client/download/uDownLoadMgr.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "client/download/uDownLoadUrls.h"
#include "common/platform/uFileIo.h"
#include "common/platform/uFileTimes.h"
#include "common/platform/uPath.h"
#include "common/uFileHandle.h"
#include "common/uLog.h"
#include "common/uLogText.h"

namespace fs = std::filesystem;

namespace kastrel::client {

// The file grows under a temporary name that carries the server's size, so that a cut
// download continues only while that size is unchanged. It lives in the partial folder, which
// no course entry can name, so a listed file never stands for a partial one.
struct TDownLoadMgr::TPartialFile {
    std::string path;   // "<folder>/.kastrel-partial/<relative path>.<size>.part"
    long long size = 0; // the server's size
    TFileHandle file;
    long long pos = 0; // the bytes already there: where the next range begins
};

// Opens (or creates) the partial file at the end of what an earlier try left; a part longer
// than the server's size starts again from 0.
bool TDownLoadMgr::OpenPartial(TPartialFile& part, std::string& detail) {
    part.file = TFileHandle(OpenFile(part.path, TFileMode::Write, 0644));
    if (!part.file.IsOpen()) {
        detail = "cannot create " + part.path + ": " + std::strerror(errno);
        return false;
    }
    const int fd = part.file.Fd();
    TFileFacts facts;
    // When the file's facts cannot be read, the part counts as empty and writing begins at offset
    // 0.
    part.pos = FileFactsOf(fd, facts) ? facts.size : 0;
    // With a server size of 1000, a part of 1200 bytes is cut to 0. If the cut fails, pos stays at
    // 1200 and the next test turns that into an error.
    if (part.pos > part.size && TruncateFd(fd, 0) == 0) part.pos = 0;
    // Writes go to the descriptor's current offset, so it has to be moved to pos before the first
    // range. At pos 0 a newly opened file is already there.
    if (part.pos > part.size || (part.pos > 0 && SeekFd(fd, part.pos) < 0)) {
        detail = "cannot continue " + part.path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The whole file is there: closed (a late write error shows here) and given its name.
TDownLoadMgr::TFileResult TDownLoadMgr::RenamePartial(TPartialFile& part, const fs::path& target,
                                                      std::string& detail) {
    if (part.file.Close() != 0) {
        detail = "cannot write " + part.path + ": " + std::strerror(errno);
        return TFileResult::Failed;
    }
    std::error_code ec;
    // An existing target is replaced only at this point, so a download that fails earlier leaves
    // the previous file as it was.
    fs::rename(PathOf(part.path), target, ec);
    if (ec) {
        detail = "cannot rename " + part.path + " to " + Utf8Of(target) + ": " + ec.message();
        return TFileResult::Failed;
    }
    return TFileResult::Done;
}

std::string FilePercent(long long size, long long done) {
    if (size <= 0) size = 1;
    return std::to_string(std::llround(static_cast<double>(done) * 100.0 / static_cast<double>(size)));
}

// A file whose size was missing from the total still adds its bytes to received, so the ratio can
// pass 100; the result is held within 0 to 100.
int JobPercent(long long received, long long total) {
    if (total <= 0) return 0;
    long long p = std::llround(static_cast<double>(received) * 100.0 / static_cast<double>(total));
    return static_cast<int>(p < 0 ? 0 : p > 100 ? 100 : p);
}

// Workers draw indexes from one shared counter and write only to their own slot of found, which
// never changes its length, so no lock is needed. The map is filled after the joins. An entry
// listed twice has one key in sizes but counts twice in the total.
long long LearnRemoteSizes(const std::string& baseURL, const std::vector<std::string>& entries,
                           std::map<std::string, long long>& sizes, const THttpClientOptions& options,
                           int connections) {
    std::vector<long long> found(entries.size(), -1);
    std::atomic<size_t> next{0};
    auto worker = [&] {
        THttpClient http(options);
        for (size_t i = next++; i < entries.size(); i = next++) {
            std::string rel, reason;
            // A refused path keeps the -1 its slot started with, the same value as a failed HEAD.
            if (CourseRelativePath(entries[i], rel, reason))
                found[i] = http.Head(CourseFileUrl(baseURL, rel));
        }
    };
    // The calling thread is one of the workers: 3 entries with 16 connections give n = 3, two new
    // threads and the caller. A connection count below 1 is raised to 1.
    size_t n = std::min<size_t>(static_cast<size_t>(std::max(connections, 1)), entries.size());
    std::vector<std::thread> threads;
    for (size_t t = 1; t < n; ++t) threads.emplace_back(worker);
    if (n > 0) worker();
    for (auto& t : threads) t.join();
    long long total = 0;
    sizes.clear();
    for (size_t i = 0; i < entries.size(); ++i) {
        sizes[entries[i]] = found[i];
        if (found[i] > 0) total += found[i];
    }
    return total;
}

TDownLoadMgr::TDownLoadMgr(TDownLoadNotify notify, TReportSender report, TDownLoadTiming timing)
    : FNotify(std::move(notify)), FReport(std::move(report)), FTiming(std::move(timing)) {}

TDownLoadMgr::~TDownLoadMgr() {
    StopAndJoin();
}

void TDownLoadMgr::StopAndJoin() {
    StopDownLoad();
    // StopDownLoad returns early when no job is marked as running, so the flag is set here as well
    // before the join.
    FTerminate = true;
    if (FThread.joinable()) FThread.join();
}

// Blocks until the previous thread has ended. It must not be called from the notify callback on
// the engine's own thread, because a thread cannot join itself.
void TDownLoadMgr::StartDownLoad(const std::string& saveFolder, const std::string& baseURL,
                                 const std::string& recordID, const std::string& cmsIP,
                                 const std::string& cmsPort) {
    // The thread of the previous job has posted its outcome (or was told to stop) and ends
    // by itself; it is joined here so that it never outlives the manager.
    FTerminate = true;
    if (FThread.joinable()) FThread.join();
    // Cleared only after the join; earlier, the old thread could miss the stop request and go on
    // with its job.
    FTerminate = false;
    FReceived = 0;
    FPercent = 0;
    FConnects = 0;
    FLastFinished.clear();
    FLastFolder.clear();
    FFoldedNames.clear();
    FSaveFolder = saveFolder;
    FBaseURL = baseURL;
    FRecordID = recordID;
    FCmsIP = cmsIP;
    FCmsPort = cmsPort;
    // The job's fields are all set before this point, since creating the thread is what makes them
    // visible to it. FReceivedTotal is not reset because it spans jobs.
    FThread = std::thread([this] { Execute(); });
    FRunning = true;
}

void TDownLoadMgr::StopDownLoad() {
    if (!FRunning) return;
    // The job thread never clears FRunning, so Running() stays true after an outcome until this
    // method is called.
    FRunning = false;
    FTerminate = true;
}

long long TDownLoadMgr::GetRemoteFileSize(THttpClient& http, const std::string& url) {
    DebugTrace("----->>" + url);
    return http.Head(url);
}

// The callers pass state "3" for a file under way, "4" for a job that ended well and "5" for a
// file that failed. A failure is sent as 0 of 1, which gives "0", and the good end as 1 of 1,
// which gives "100".
void TDownLoadMgr::ReportProgress(long long size, long long done, const std::string& file,
                                  const std::string& state) {
    if (FRecordID.empty()) return;
    std::string url = UpdateDownPercentUrl(FCmsIP, FCmsPort, FRecordID, FBaseURL + file,
                                           FilePercent(size, done), state, FLastFinished, file);
    try {
        FReport(url);
    } catch (const std::exception& e) {
        WriteLog(std::string("Query Fail") + e.what());
    }
}

fs::path TDownLoadMgr::PartialFolder() const {
    return PathOf(FSaveFolder) / PARTIAL_FOLDER;
}

namespace {
constexpr const char* COMPLETED_LIST = "completed";

// A write may take only part of the data, so the rest is offered again: of 4096 bytes with 4000
// taken, the next call gets 96. A result of 0 becomes EIO, as errno need not be set then and
// repeating could loop forever.
int WriteAll(int fd, const char* data, size_t size) { // 0 or an errno
    while (size > 0) {
        const long long n = WriteFd(fd, data, size);
        if (n <= 0) return n < 0 ? errno : EIO;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}
} // namespace

// One line per completed file: "<size> <mtime in ns> <relative path>".
void TDownLoadMgr::LoadCompleted() {
    // Entries of the previous job are dropped, since this one may use another folder. A missing
    // list simply leaves the map empty.
    FCompleted.clear();
    std::ifstream in(PartialFolder() / COMPLETED_LIST);
    std::string line;
    while (std::getline(in, line)) {
        long long size = 0, mtime = 0;
        int used = 0;
        // %n stores where the path begins and is not counted in the result, hence the test for 2.
        // For "1500 42 a/b c.html" used is 8, and the rest of the line is the path, inner spaces
        // included.
        if (std::sscanf(line.c_str(), "%lld %lld %n", &size, &mtime, &used) < 2 || used <= 0) continue;
        // The list is only appended to, so a path can occur more than once; the last line wins.
        FCompleted[line.substr(static_cast<size_t>(used))] = {size, mtime};
    }
}

// The recorded size must match the one in use now, and the file on disk must still have the
// recorded size and modification time. A file edited locally or changed in length on the server is
// therefore fetched again.
bool TDownLoadMgr::CompletedBefore(const std::string& rel, long long size, const fs::path& target) const {
    auto it = FCompleted.find(rel);
    if (it == FCompleted.end() || it->second.size != size) return false;
    TFileFacts facts;
    return PathFactsOf(Utf8Of(target), facts) && facts.regular && facts.size == size &&
           facts.modifiedNs == it->second.mtimeNs;
}

// Called after the rename, so the time stored is that of the final file. The stream is closed on
// return, which puts the line in the list before the next file starts. If the facts cannot be
// read, nothing is recorded and a later job fetches the file again.
void TDownLoadMgr::RecordCompleted(const std::string& rel, long long size, const fs::path& target) {
    TFileFacts facts;
    if (!PathFactsOf(Utf8Of(target), facts)) return;
    FCompleted[rel] = {size, facts.modifiedNs};
    std::ofstream out(PartialFolder() / COMPLETED_LIST, std::ios::app);
    out << size << ' ' << facts.modifiedNs << ' ' << rel << '\n';
}

void TDownLoadMgr::EndJob(bool good) {
    std::error_code ec;
    const fs::path folder = PartialFolder();
    if (good) {
        // The list of completed files goes with the folder, so a later job into the same place
        // fetches everything again.
        fs::remove_all(folder, ec);
        return;
    }
    long long kept = 0, files = 0;
    // If the folder does not exist, ec is set at once and the loop is skipped with both counts at
    // 0.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && it->path().extension() == ".part") {
            kept += static_cast<long long>(it->file_size(ec));
            ++files;
        }
    WriteLog("DownLoad kept " + std::to_string(kept) + " bytes of " + std::to_string(files) +
             " cut files and the list of " + std::to_string(FCompleted.size()) + " completed ones in " +
             Utf8Of(folder) + " for the next try");
}

// Goes through the whole list in passes. One pass is enough unless an exception breaks it; then
// the next starts from the first file, and those recorded as completed are passed over by
// CompletedBefore. A stopped job leaves without EndJob or a notification, so its parts remain.
void TDownLoadMgr::Execute() {
    WriteLog("DownLoad Thread Begin Work");
    LoadCompleted();
    FLastReport = std::chrono::steady_clock::now();
    FReportRunning = true;
    THttpClientOptions options = FTiming.http;
    // Lets a stop request reach a transfer that is already under way, not just the checks between
    // files and ranges.
    options.cancel = [this] { return Stopping(); };
    THttpClient http(options);
    long remaining = static_cast<long>(FFileList.size());
    bool allGood = true;
    std::string failed;
    int brokenPasses = 0;

    if (!FFileList.empty() && FTotalSize <= 0) {
        // Every HEAD of the job failed: no file can be fetched, and no pass would ever end.
        WriteLog("DownLoad Thread Error:no file of the job gave its size (" + FBaseURL + ")");
        ReportProgress(0, 1, FFileList.front(), "5");
        EndJob(false);
        FNotify(NOTIFY_DOWNLOAD_FAILED, FFileList.front());
        WriteLog("DownLoad Thread Work---->>End");
        return;
    }

    while (!Stopping()) {
        try {
            for (const std::string& file : FFileList) {
                if (Stopping()) break;
                std::string detail;
                switch (DownLoadFile(http, file, detail)) {
                case TFileResult::Done:
                    WriteLog(file + "----DownLoad Succeed");
                    FLastFinished = file;
                    break;
                // A missing, empty or failed file does not end the job: the others are still
                // fetched, and the outcome names the last one that failed.
                case TFileResult::Missing:
                    ReportProgress(0, 1, file, "5");
                    WriteLog(file + "文件---->>不存在");
                    allGood = false;
                    failed = file;
                    break;
                case TFileResult::Empty:
                    WriteLog(file + "文件大小为零");
                    ReportProgress(0, 1, file, "5");
                    allGood = false;
                    failed = file;
                    break;
                case TFileResult::Failed:
                    WriteLog(file + "----DownLoad Fail:" + detail);
                    ReportProgress(0, 1, file, "5");
                    allGood = false;
                    failed = file;
                    break;
                case TFileResult::CannotCreate:
                    // Nothing can be stored: the job ends now instead of fetching into nothing.
                    WriteLog("DownLoad Thread Error:" + detail);
                    ReportProgress(0, 1, file, "5");
                    // This path returns before the usual place where the count is stored, so it is
                    // stored here.
                    FConnects = http.ConnectCount();
                    EndJob(false);
                    FNotify(NOTIFY_DOWNLOAD_FAILED, file);
                    WriteLog("DownLoad Thread Work---->>End");
                    return;
                case TFileResult::Stopped:
                    break;
                }
                --remaining;
            }
            // Must come before the test of remaining. A single file stopped halfway has brought
            // remaining to 0 with allGood still true, which would delete its part and announce
            // success.
            if (Stopping()) break;
            FConnects = http.ConnectCount();
            // Can fall below 0: if the third of 5 files throws, 3 remain, and the next full pass
            // takes off 5 and leaves -2.
            if (remaining < 1) {
                // The partial folder is dealt with before the owner hears of the outcome.
                EndJob(allGood);
                if (allGood) {
                    ReportProgress(1, 1, "", "4");
                    FNotify(NOTIFY_DOWNLOAD_DONE, "");
                } else {
                    FNotify(NOTIFY_DOWNLOAD_FAILED, failed);
                }
                break;
            }
        } catch (const std::exception& e) {
            WriteLog(std::string("DownLoad Thread Error:") + e.what());
            if (++brokenPasses >= FTiming.passErrorLimit) {
                EndJob(false);
                FNotify(NOTIFY_DOWNLOAD_FAILED, failed);
                break;
            }
        }
    }
    WriteLog("DownLoad Thread Work---->>End");
}

TDownLoadMgr::TFileResult TDownLoadMgr::DownLoadFile(THttpClient& http, const std::string& entry,
                                                     std::string& detail) {
    std::string rel, reason;
    // Nothing on disk is touched until the entry has passed this check; from here on rel is used
    // for local paths, and entry for size lookups and reports.
    if (!CourseRelativePath(entry, rel, reason)) {
        WriteLog("DownLoad refused \"" + LogText(entry) + "\": " + reason + ", nothing written");
        return TFileResult::Missing;
    }
    std::string folded = rel;
    // The cast matters because tolower is undefined for negative char values, which bytes of UTF-8
    // names can be.
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto [named, first] = FFoldedNames.emplace(folded, rel);
    // "Img/A.png" followed by "img/a.png" fold to one key, so the second is refused, on every
    // platform. The same path seen again, as in a repeated pass, is let through.
    if (!first && named->second != rel) {
        WriteLog("DownLoad refused \"" + LogText(entry) + "\": the same file as \"" + LogText(named->second) +
                 "\" on Windows, nothing written");
        return TFileResult::Missing;
    }
    fs::path target = PathOf(FSaveFolder) / PathOf(rel);
    std::error_code ec;
    // Courses hold many files per folder: each folder is made (or checked) once per job.
    if (target.parent_path() != FLastFolder) fs::create_directories(target.parent_path(), ec);
    // Set only on success. When the folder matched and nothing was created, ec is still clear.
    if (!ec) FLastFolder = target.parent_path();
    if (ec) {
        detail = "cannot create folder " + Utf8Of(target.parent_path()) + ": " + ec.message();
        return TFileResult::CannotCreate;
    }
    std::string url = CourseFileUrl(FBaseURL, rel);
    long long size = -1;
    auto known = FKnownSizes.find(entry);
    // Only a positive learned size is reused; an entry stored as 0 or -1, or not stored at all, is
    // asked for again.
    if (known != FKnownSizes.end() && known->second > 0)
        size = known->second;
    else
        size = GetRemoteFileSize(http, url);
    if (size == 0) return TFileResult::Empty;
    if (size < 0) return TFileResult::Missing;
    if (CompletedBefore(rel, size, target)) {
        // A skipped file counts as received, so the job percentage also covers what an earlier try
        // brought.
        FReceived += size;
        FPercent = JobPercent(FReceived, FTotalSize);
        return TFileResult::Done;
    }
    // Sent at the start of each file only until the first one has finished; after that the
    // interval in FetchRanges governs the reports.
    if (FLastFinished.empty()) ReportProgress(size, 0, entry, "3");

    TPartialFile part;
    // "a/b.html" of 1500 bytes grows as "a/b.html.1500.part". If the server's size becomes 1600,
    // the name differs and the download starts from 0.
    const fs::path partPath = PartialFolder() / PathOf(rel + "." + std::to_string(size) + ".part");
    fs::create_directories(partPath.parent_path(), ec);
    if (ec) {
        detail = "cannot create folder " + Utf8Of(partPath.parent_path()) + ": " + ec.message();
        return TFileResult::CannotCreate;
    }
    part.path = Utf8Of(partPath);
    part.size = size;
    if (!OpenPartial(part, detail)) return TFileResult::CannotCreate;
    if (part.pos > 0) {
        WriteLog("DownLoad continues at byte " + std::to_string(part.pos) + ": " + entry);
        // Resumed bytes count towards this job's percentage but not towards FReceivedTotal, which
        // holds only bytes fetched.
        FReceived += part.pos;
    }
    // A part that already has its full size needs no request: the loop in FetchRanges does not run
    // and the rename follows.
    TFileResult fetched = FetchRanges(http, url, entry, part, detail);
    if (fetched != TFileResult::Done) return fetched; // the part stays for the next try
    TFileResult renamed = RenamePartial(part, target, detail);
    if (renamed == TFileResult::Done) RecordCompleted(rel, size, target);
    return renamed;
}

// Asks for one range after another from pos until pos equals size. The file's write offset and pos
// must move together, because the sink writes wherever the descriptor stands. The sink refuses
// data beyond size, so pos cannot pass it.
TDownLoadMgr::TFileResult TDownLoadMgr::FetchRanges(THttpClient& http, const std::string& url,
                                                    const std::string& entry, TPartialFile& part,
                                                    std::string& detail) {
    const int fd = part.file.Fd();
    const long long size = part.size;
    long long& pos = part.pos;
    auto fail = [&](const std::string& why) {
        detail = why;
        return TFileResult::Failed;
    };
    // Keeps the error number of the failed write, as errno may have changed by the time GetRange
    // returns.
    int writeError = 0;
    auto writeFailed = [&]() { return fail("cannot write " + part.path + ": " + std::strerror(writeError)); };

    int emptyAnswers = 0;
    while (pos < size) {
        if (Stopping()) return TFileResult::Stopped;
        if (!FReportRunning) {
            FLastReport = std::chrono::steady_clock::now();
            FReportRunning = true;
        }
        // With 2500000 bytes and ranges of 1048576, the ends are 1048575, then 2097151, then -1,
        // because a full third range would reach 3145728.
        long long last = pos + FTiming.rangeSize <= size ? pos + FTiming.rangeSize - 1 : -1;
        bool tooLong = false;
        // Every byte of this answer counts, also those already written: no answer may bring
        // more than the file's known size, however long it goes on.
        long long answered = 0;
        THttpSink sink = [&](const char* d, size_t n) {
            // With size 2500000, pos 2097152 and 400000 bytes answered, a piece of 4096 would
            // reach 2501248 and is refused before any of it is written.
            if (pos + answered + static_cast<long long>(n) > size) {
                tooLong = true;
                return false;
            }
            // Each piece goes to the file as it comes, while it is still in the cache: a whole
            // range gathered first (or handed to another thread) is copied again from memory,
            // which doubled the cost of writing. The socket's buffer keeps the transfer going
            // meanwhile.
            writeError = WriteAll(fd, d, n);
            if (writeError != 0) return false;
            answered += static_cast<long long>(n);
            return true;
        };
        long long before = pos;
        THttpResult r = http.GetRange(url, pos, last, sink);
        long long got = r.bytes;
        if (writeError != 0) return writeFailed();
        pos += got;
        FReceived += got;
        FReceivedTotal.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
        FPercent = JobPercent(FReceived, FTotalSize);
        if (tooLong) {
            // Closed first, since Windows does not normally delete an open file. With the part
            // gone, the next try starts from 0.
            part.file.Close();
            std::error_code ec;
            fs::remove(PathOf(part.path), ec);
            return fail("the server sent more than the " + std::to_string(size) + " bytes its HEAD gave (" +
                        url + ")");
        }
        // Status 200 instead of 206 means the server answered with the whole file. At position 0
        // that is acceptable, hence the test that before is above 0.
        if (!r.ok && r.status == 200 && got == 0 && before > 0) {
            // A server that ignores ranges cannot continue a cut file: start it again from 0.
            if (TruncateFd(fd, 0) != 0 || SeekFd(fd, 0) != 0)
                return fail("cannot truncate " + part.path + ": " + std::strerror(errno));
            // Takes back what this file had added: after resuming at 700 of 1000 bytes, the
            // restart ends at 1000 received and not 1700.
            FReceived -= pos;
            pos = 0;
            if (++emptyAnswers >= FTiming.emptyAnswerTries)
                return fail("the server ignores ranges: " + r.error);
            continue;
        }
        // Tested before the error cases, so that a stop is not reported as a failed file.
        if (r.cancelled) return TFileResult::Stopped;
        // An answer that breaks off after some data fails the file at once; the bytes stay in the
        // part for a later try.
        if (!r.ok && got > 0) {
            DebugTrace(std::to_string(errno) + "============" + "0");
            return fail(r.error);
        }
        // With no data pos has not moved, so the same range is asked for again until the limit of
        // answers in a row is reached.
        if (!r.ok || got == 0) {
            if (++emptyAnswers >= FTiming.emptyAnswerTries)
                return fail("no data in " + std::to_string(emptyAnswers) + " answers" +
                            (r.ok ? " (" + url + ")" : ": " + r.error));
            continue;
        }
        emptyAnswers = 0;
        if (r.wholeBody && pos != size)
            return fail("the whole-file answer ended short of its size (" + url + ")");
        if (std::chrono::steady_clock::now() - FLastReport >
            std::chrono::milliseconds(FTiming.reportIntervalMs)) {
            ReportProgress(size, pos, entry, "3");
            // The clock restarts at the top of the next round, so the time spent sending the
            // report is not part of the interval.
            FReportRunning = false;
        }
    }
    return TFileResult::Done;
}

} // namespace kastrel::client
