#pragma once
// Framelift, loaded at start as a library the way the server imports it: libframelift.so
// beside the executable or in the install's library folder (../lib). When it cannot be
// loaded the server still runs; packaging then has no still picture.
#include <cstdint>
#include <string>
#include <vector>

namespace kastrel::server {

using TGetVideoSaveJpg = int (*)(const char* path, int64_t* duration, int32_t* width, int32_t* height);

class TFrameliftLibrary {
public:
    // Tries each candidate file in order; the first that loads and exports GetVideoSaveJpg wins.
    explicit TFrameliftLibrary(const std::vector<std::string>& candidates = DefaultCandidates());
    ~TFrameliftLibrary();
    TFrameliftLibrary(const TFrameliftLibrary&) = delete;
    TFrameliftLibrary& operator=(const TFrameliftLibrary&) = delete;

    bool Loaded() const { return FGrab != nullptr; }
    TGetVideoSaveJpg GetVideoSaveJpg() const { return FGrab; }
    const std::string& Path() const { return FPath; }
    // Why it is not loaded: every candidate with its loader error.
    const std::string& Error() const { return FError; }

    // <folder of the executable>/libframelift.so, then <that folder>/../lib/libframelift.so.
    static std::vector<std::string> DefaultCandidates();

private:
    void* FHandle = nullptr;
    TGetVideoSaveJpg FGrab = nullptr;
    std::string FPath;
    std::string FError;
};

} // namespace kastrel::server
