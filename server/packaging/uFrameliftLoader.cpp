#include "server/packaging/uFrameliftLoader.h"

#include "common/uInstallPaths.h"

#include <dlfcn.h>
#include <filesystem>

namespace kastrel::server {

std::vector<std::string> TFrameliftLibrary::DefaultCandidates() {
    // The executable's own folder, not the program folder of --home: the library ships with
    // the binary.
    std::filesystem::path bin = std::filesystem::path(GetExePath()).parent_path();
    return {(bin / "libframelift.so").string(), (bin.parent_path() / "lib" / "libframelift.so").string()};
}

TFrameliftLibrary::TFrameliftLibrary(const std::vector<std::string>& candidates) {
    for (const auto& file : candidates) {
        // Never unmapped: FFmpeg's libraries keep allocations in their globals, which must stay
        // reachable (and valid) until the process ends.
        void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!h) {
            const char* e = ::dlerror();
            FError += (FError.empty() ? "" : "; ") + std::string(e ? e : file + ": cannot be loaded");
            continue;
        }
        auto grab = reinterpret_cast<TGetVideoSaveJpg>(::dlsym(h, "GetVideoSaveJpg"));
        if (!grab) {
            FError += (FError.empty() ? "" : "; ") + file + ": no GetVideoSaveJpg";
            ::dlclose(h);
            continue;
        }
        FHandle = h;
        FGrab = grab;
        FPath = file;
        FError.clear();
        return;
    }
    if (candidates.empty()) FError = "no library file to load";
}

TFrameliftLibrary::~TFrameliftLibrary() {
    if (FHandle) ::dlclose(FHandle);
}

} // namespace kastrel::server
