/*
 * Loads the transcoding library and binds its functions to pointers. Candidates turns the setting
 * into an ordered list of paths, and Load walks it until one library yields all required
 * functions, passes it the settings if it accepts them, and returns the owning object. Later calls
 * go straight through those pointers, which are non-null in an object that Load returns.
 */
#include "server/transcode/uTransCodeLibrary.h"

#include "common/uInstallPaths.h"
#include "common/uLog.h"
#include "transcode/uTransCode.h"

#include <dlfcn.h>
#include <filesystem>

namespace kastrel::server {

namespace {

void LibraryLog(const char* line) {
    WriteLog(line);
}

// The cast takes whatever type out has; nothing compares it with the library, so the declared
// signature must match the exported function. why is written only on failure.
template <typename F> bool Find(void* handle, const char* name, F& out, std::string& why) {
    out = reinterpret_cast<F>(::dlsym(handle, name));
    if (!out) why = std::string("no function ") + name;
    return out != nullptr;
}

} // namespace

TTransCodeLibrary::~TTransCodeLibrary() {
    if (FHandle) ::dlclose(FHandle);
}

std::vector<std::string> TTransCodeLibrary::Candidates(const std::string& configured) {
    if (!configured.empty()) return {configured};
    std::filesystem::path exeDir = std::filesystem::path(GetExePath()).parent_path();
    // For /opt/r/bin/receptra: /opt/r/lib/libtranscode.so, /opt/r/bin/libtranscode.so, then the
    // bare name, which has no slash and so makes dlopen use its search path.
    return {(exeDir.parent_path() / "lib" / "libtranscode.so").string(),
            (exeDir / "libtranscode.so").string(), "libtranscode.so"};
}

std::unique_ptr<TTransCodeLibrary> TTransCodeLibrary::Load(const std::vector<std::string>& paths,
                                                           const TTransCodeSettings& settings,
                                                           std::string& why) {
    why = "no library path";
    for (const auto& path : paths) {
        // Never unloaded: the codec libraries it brings keep their one-time set-up for the
        // process, and a later load finds the same library state.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!handle) {
            const char* e = ::dlerror();
            why = e ? e : ("cannot load " + path);
            continue;
        }
        std::unique_ptr<TTransCodeLibrary> lib(new TTransCodeLibrary);
        // From here the object owns the handle, so the continue below closes it.
        lib->FHandle = handle;
        lib->FPath = path;
        std::string missing;
        if (!Find(handle, "CreateTransCodecObject", lib->FCreate, missing) ||
            !Find(handle, "StartConvert", lib->FStart, missing) ||
            !Find(handle, "GetProgressValues", lib->FProgress, missing) ||
            !Find(handle, "StopConvert", lib->FStop, missing) ||
            !Find(handle, "DestoryTransCodecObject", lib->FDestroy, missing)) {
            why = path + ": " + missing;
            continue;
        }
        // Optional: a library without it converts with its own defaults.
        int (*setOptions)(const TTransCodeOptions*) = nullptr;
        std::string ignored;
        if (Find(handle, "SetTransCodeOptions", setOptions, ignored)) {
            TTransCodeOptions o{};
            o.size = sizeof o;
            // Borrowed from settings, so the pointer is good only while settings lives.
            o.preset = settings.preset.c_str();
            o.crf = settings.crf;
            o.audioKbps = settings.audioKbps;
            o.maxWidth = settings.maxWidth;
            o.maxHeight = settings.maxHeight;
            o.maxJobs = settings.maxJobs;
            o.log = &LibraryLog;
            o.maxSourcePixels = settings.maxSourcePixels;
            setOptions(&o);
        }
        // why may still hold an earlier path's failure here; only the returned pointer tells
        // success.
        return lib;
    }
    return nullptr;
}

} // namespace kastrel::server
