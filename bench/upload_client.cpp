// upload-bench-client: sends one folder (or one file) to a Receptra upload port with
// Dispatra's sending engine, the way an upload task does, and prints the seconds it took.
//   upload-bench-client [--streams N] [--cut-at PERCENT] HOST PORT SERVER_PATH LOCAL_PATH TASK_KEY
// Exit code 0 when the engine reported NOTIFY_DONE. --streams sets the connections of the job
// ([Upload] Streams of Dispatra.ini; default 1). --cut-at stops the job once its progress
// reaches PERCENT, as a lost connection or a killed program would (exit code 3). The bytes
// the engine put on the wire go to standard error as "sent_bytes=N".
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/uPath.h"
#include "common/uFileSizes.h"
#include "common/uLog.h"
#include "transfer/send/uOneRegistry.h"
#include "transfer/send/uSendEngine.h"

using namespace kastrel;
using namespace kastrel::client;
namespace fs = std::filesystem;

namespace {

// Sub-folders first, then the folder's own files, as an upload task lists them.
void CollectFolderFiles(const fs::path& folder, std::vector<std::string>& out) {
    std::vector<fs::path> dirs, files;
    for (const auto& e : fs::directory_iterator(folder))
        (e.is_directory() ? dirs : files).push_back(e.path());
    for (const auto& d : dirs) CollectFolderFiles(d, out);
    for (const auto& f : files) out.push_back(Utf8Of(f));
}

} // namespace

int main(int argc, char** argv) {
    int cutAt = -1;
    TSendTimings timings;
    if (argc >= 8 && std::string(argv[1]) == "--streams") {
        timings.streams = std::stoi(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (argc == 8 && std::string(argv[1]) == "--cut-at") {
        cutAt = std::stoi(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (argc != 6) {
        std::fprintf(
            stderr,
            "usage: upload-bench-client [--streams N] [--cut-at PERCENT] HOST PORT SERVER_PATH LOCAL_PATH "
            "TASK_KEY\n");
        return 2;
    }
    InstallLogging(nullptr, nullptr, "Dispatra:");
    // As dispatrad runs unless [Debug] TrackDebug is on; KASTREL_TRACE=1 shows the trace.
    SetTraceToStderr(std::getenv("KASTREL_TRACE") != nullptr);
    std::mutex m;
    std::condition_variable cv;
    int result = 0;
    TSocketMgr mgr(
        [&](int code) {
            std::lock_guard<std::mutex> lk(m);
            result = code;
            cv.notify_all();
        },
        timings);
    fs::path local = PathOf(argv[4]);
    std::string base;
    auto begin = std::chrono::steady_clock::now();
    if (fs::is_directory(local)) {
        // Measured as Dispatra measures a task's files before sending.
        CollectFolderFiles(local, mgr.FFileList);
        TFileSizes measured = MeasureFileSizes(mgr.FFileList);
        if (!measured.Ok()) {
            std::fprintf(stderr, "upload-bench-client: cannot measure %s: %s\n", measured.failedFile.c_str(),
                         measured.reason.c_str());
            return 1;
        }
        mgr.FFileSizes = std::move(measured.sizes);
        for (std::int64_t size : mgr.FFileSizes) mgr.FTotalSize += size;
        mgr.FFolderJob = true;
        base = Utf8Of(local);
    } else {
        mgr.FFileList = {Utf8Of(local)};
        mgr.FTotalSize = static_cast<std::int64_t>(fs::file_size(local));
        mgr.FFolderJob = false;
        base = Utf8Of(local.parent_path());
    }
    mgr.FTaskKey = argv[5];
    TOneRegistry::AddTaskKey(mgr.FTaskKey);
    if (mgr.Start(argv[1], argv[3], std::stoi(argv[2]), base) != 0) {
        std::fprintf(stderr, "upload-bench-client: cannot connect to %s:%s\n", argv[1], argv[2]);
        return 1;
    }
    if (cutAt >= 0) {
        for (;;) {
            std::unique_lock<std::mutex> lk(m);
            if (result != 0) break;
            if (mgr.FPercent >= cutAt) {
                lk.unlock();
                mgr.Stop();
                std::fprintf(stderr, "sent_bytes=%lld\n", static_cast<long long>(mgr.FSentBytes.load()));
                return 3;
            }
            cv.wait_for(lk, std::chrono::milliseconds(2));
        }
    }
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return result != 0; });
    }
    mgr.Stop();
    std::fprintf(stderr, "sent_bytes=%lld\n", static_cast<long long>(mgr.FSentBytes.load()));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("%.3f\n", secs);
    if (result != NOTIFY_DONE) {
        std::fprintf(stderr, "upload-bench-client: the engine reported code %d\n", result);
        return 1;
    }
    return 0;
}
