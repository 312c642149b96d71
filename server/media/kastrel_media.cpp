// kastrel-media: the helper process receptrad runs media work in, so that a hostile video
// can crash, hang or exhaust only this process. It sandboxes itself before it opens a file.
//   kastrel-media grab PARENT_PID
//       serves "grab <path>" lines until its input closes (kept alive between still pictures)
//   kastrel-media convert PARENT_PID LIBRARY SOURCE TARGET PRESET CRF AUDIO_KBPS MAX_W MAX_H
//                 MAX_SOURCE_PIXELS FILE_SIZE_LIMIT
//       checks the job, waits for "go", converts, reports progress; "stop" ends it
// The protocol is in uMediaPipe.h. Exit status 0 after an orderly end, 2 on a usage error,
// 3 when the sandbox could not be entered.
#include "common/media/uMediaSource.h"
#include "framelift/uStillExport.h"
#include "server/media/uMediaPipe.h"
#include "server/media/uSandbox.h"
#include "transcode/uTransCode.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace kastrel::server::media;

#if defined(__SANITIZE_ADDRESS__)
// The leak check at exit traces the process from a helper task, which the system-call filter
// forbids; the code run here is leak-checked by the in-process tests instead.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}
#endif

namespace {

constexpr int OUT = STDOUT_FILENO;

// The pipe is the only way out; a line with a newline inside would break the protocol.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

int Grab(const TSandboxLimits& limits) {
    std::string why;
    if (!EnterSandbox(limits, why)) {
        WriteLine(OUT, "log sandbox: " + OneLine(why));
        return 3;
    }
    TLineReader in(STDIN_FILENO);
    std::string line;
    while (in.Read(line, std::chrono::steady_clock::time_point::max()) == TLineReader::EResult::Line) {
        std::string path;
        if (Word(line, &path) != "grab") continue;
        int64_t duration = 0;
        int32_t width = 0, height = 0;
        why.clear();
        const int r = framelift::ExportStill(path.c_str(), &duration, &width, &height, why);
        if (!WriteLine(OUT, "grab " + std::to_string(r) + " " + std::to_string(duration) + " " +
                                std::to_string(width) + " " + std::to_string(height) + " " + OneLine(why)))
            break;
    }
    return 0;
}

// The duration the source states, in ms (0 when it states none), read with the same rules
// the converter opens it with; -1 when it cannot be opened at all.
int64_t SourceDurationMs(const std::string& source, int64_t maxPixels) {
    AVFormatContext* ctx = nullptr;
    std::string why;
    if (kastrel::media::OpenMediaSource(&ctx, source, why) < 0) return -1;
    int64_t ms = -1;
    if (kastrel::media::ProbeMediaSource(ctx, maxPixels, why) >= 0)
        ms = ctx->duration > 0 ? ctx->duration / 1000 : 0;
    avformat_close_input(&ctx);
    return ms;
}

void LogToPipe(const char* line) {
    WriteLine(OUT, "log " + OneLine(line));
}

struct TLibrary {
    int (*setOptions)(const TTransCodeOptions*) = nullptr;
    int (*check)(const char*, const char*) = nullptr;
    intptr_t (*create)() = nullptr;
    int (*start)(intptr_t, const char*, int, int, const char*, int) = nullptr;
    int (*progress)(intptr_t) = nullptr;
    int (*stop)(intptr_t) = nullptr;
    void (*destroy)(intptr_t) = nullptr;
};

bool Load(const char* path, TLibrary& lib, std::string& why) {
    void* h = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = ::dlerror();
        why = e ? e : "cannot load the library";
        return false;
    }
    lib.setOptions = reinterpret_cast<decltype(lib.setOptions)>(::dlsym(h, "SetTransCodeOptions"));
    lib.check = reinterpret_cast<decltype(lib.check)>(::dlsym(h, "CheckConvert"));
    lib.create = reinterpret_cast<decltype(lib.create)>(::dlsym(h, "CreateTransCodecObject"));
    lib.start = reinterpret_cast<decltype(lib.start)>(::dlsym(h, "StartConvert"));
    lib.progress = reinterpret_cast<decltype(lib.progress)>(::dlsym(h, "GetProgressValues"));
    lib.stop = reinterpret_cast<decltype(lib.stop)>(::dlsym(h, "StopConvert"));
    lib.destroy = reinterpret_cast<decltype(lib.destroy)>(::dlsym(h, "DestoryTransCodecObject"));
    if (lib.create && lib.start && lib.progress && lib.stop && lib.destroy) return true;
    why = std::string(path) + " lacks one of the five transcoder functions";
    return false;
}

int Convert(char** argv, const TSandboxLimits& base) {
    const char* library = argv[3];
    const std::string source = argv[4], target = argv[5];
    const std::string preset = argv[6];
    TTransCodeOptions o{};
    o.size = sizeof o;
    o.preset = preset.c_str();
    o.crf = std::atoi(argv[7]);
    o.audioKbps = std::atoi(argv[8]);
    o.maxWidth = std::atoi(argv[9]);
    o.maxHeight = std::atoi(argv[10]);
    o.maxSourcePixels = std::atoll(argv[11]);
    o.maxJobs = 1; // receptrad's pool decides what runs
    o.log = &LogToPipe;
    TSandboxLimits limits = base;
    limits.fileSize = std::strtoull(argv[12], nullptr, 10);

    std::string why;
    TLibrary lib;
    // Loaded before the sandbox is entered, so that the libraries are mapped while every
    // call is still allowed; nothing from outside has been read yet.
    if (!Load(library, lib, why)) {
        WriteLine(OUT, "log " + OneLine(why));
        WriteLine(OUT, "checked " + std::to_string(TC_NO_TRANSCODER) + " 0");
        return 0;
    }
    if (lib.setOptions) lib.setOptions(&o);
    if (!EnterSandbox(limits, why)) {
        WriteLine(OUT, "log sandbox: " + OneLine(why));
        return 3;
    }
    const int64_t durationMs = SourceDurationMs(source, o.maxSourcePixels);
    int rc = lib.check ? lib.check(source.c_str(), target.c_str()) : TC_OK;
    if (rc == TC_OK && durationMs < 0) rc = TC_SOURCE_UNREADABLE;
    WriteLine(OUT, "checked " + std::to_string(rc) + " " + std::to_string(durationMs < 0 ? 0 : durationMs));
    if (rc != TC_OK) return 0;

    TLineReader in(STDIN_FILENO);
    std::string line;
    // Queued: nothing runs until receptrad's pool gives this job its slot.
    for (;;) {
        auto r = in.Read(line, std::chrono::steady_clock::time_point::max());
        if (r != TLineReader::EResult::Line) return 0;
        if (line == "go") break;
        if (line == "stop") return 0;
    }
    const intptr_t h = lib.create();
    rc = h ? lib.start(h, source.c_str(), 0, 0, target.c_str(), 0) : TC_SOURCE_UNREADABLE;
    WriteLine(OUT, "start " + std::to_string(rc));
    if (rc != TC_OK) {
        if (h) lib.destroy(h);
        return 0;
    }
    int last = -100;
    for (;;) {
        const int p = lib.progress(h);
        if (p != last) {
            last = p;
            if (p >= 100 || p < 0) break;
            WriteLine(OUT, "progress " + std::to_string(p));
        }
        auto r = in.Read(line, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        if (r == TLineReader::EResult::Closed || (r == TLineReader::EResult::Line && line == "stop")) {
            lib.stop(h);
            lib.destroy(h);
            WriteLine(OUT, "result " + std::to_string(TC_PROGRESS_FAILED));
            return 0;
        }
    }
    lib.stop(h); // a finished output stays
    lib.destroy(h);
    WriteLine(OUT, "result " + std::to_string(last));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--version") != 0) {
        // Dies with receptrad, so a helper never outlives the server that started it.
        if (!DieWithParent(std::atol(argv[2]))) return 0;
    }
    av_log_set_level(AV_LOG_FATAL);
    TSandboxLimits limits;
    if (argc == 3 && std::strcmp(argv[1], "grab") == 0) {
        limits.fileSize = 16ull << 20; // a still picture is a few kilobytes
        return Grab(limits);
    }
    if (argc == 13 && std::strcmp(argv[1], "convert") == 0) {
        // The encoder's and decoder's threads each keep their own frames.
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        limits.addressSpace = (2ull << 30) + static_cast<uint64_t>(threads) * (256ull << 20);
        return Convert(argv, limits);
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kastrel-media %s\n", KASTREL_VERSION_TEXT);
        return 0;
    }
    std::fputs("usage: kastrel-media grab PARENT_PID | convert PARENT_PID LIBRARY SOURCE TARGET PRESET CRF "
               "AUDIO_KBPS MAX_W MAX_H MAX_SOURCE_PIXELS FILE_SIZE_LIMIT\n",
               stderr);
    return 2;
}
