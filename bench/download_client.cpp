// download-bench-client: fetches the files of a list from a base URL into a folder with
// Dispatra's download engine, as a download job does (the sizes asked first on the kept-alive
// connection, then the engine's 1 MiB ranges), and prints the seconds it took.
//   download-bench-client BASE_URL LIST_FILE DEST_FOLDER
// Exit code 0 when the engine reported NOTIFY_DOWNLOAD_DONE.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "client/download/uDownLoadMgr.h"
#include "common/uLog.h"

using namespace kastrel;
using namespace kastrel::client;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: download-bench-client BASE_URL LIST_FILE DEST_FOLDER\n");
        return 2;
    }
    InstallLogging(nullptr, nullptr, "Dispatra:");
    std::string base = argv[1];
    std::mutex m;
    std::condition_variable cv;
    int result = 0;
    TDownLoadMgr mgr(
        [&](int code, const std::string&) {
            std::lock_guard<std::mutex> lk(m);
            result = code;
            cv.notify_all();
        },
        [](const std::string&) {});
    std::ifstream list(argv[2]);
    for (std::string line; std::getline(list, line);)
        if (!line.empty()) mgr.FFileList.push_back(line);

    auto begin = std::chrono::steady_clock::now();
    mgr.FTotalSize = LearnRemoteSizes(base, mgr.FFileList, mgr.FKnownSizes);
    double sizing = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    mgr.StartDownLoad(std::string(argv[3]) + "/", base, "", "", "");
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return result != 0; });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("%.3f\n", seconds);
    std::fprintf(stderr, "sizes asked in %.3f s\n", sizing);
    return result == NOTIFY_DOWNLOAD_DONE ? 0 : 1;
}
