#pragma once
// The transcoding library loaded with dlopen, its five functions found by name. Receptra
// runs without it: Load says why it failed and the manager answers "no transcoder".
#include "server/transcode/uTransCoder.h"

#include <memory>
#include <string>
#include <vector>

namespace kastrel::server {

// What the library is told of the [TransCode] settings (see TServerConfig).
struct TTransCodeSettings {
    std::string preset;
    int crf = 0;
    int audioKbps = 0;
    int maxWidth = 0;
    int maxHeight = 0;
    int maxJobs = 0;
    int maxSourcePixels = 0;
};

class TTransCodeLibrary : public ITransCoder {
public:
    ~TTransCodeLibrary() override; // every converter must be destroyed before
    TTransCodeLibrary(const TTransCodeLibrary&) = delete;
    TTransCodeLibrary& operator=(const TTransCodeLibrary&) = delete;

    // Tries each path in turn; nullptr with why set when none gives all five functions.
    // The settings are handed to the library, whose failure lines go to WriteLog.
    static std::unique_ptr<TTransCodeLibrary> Load(const std::vector<std::string>& paths,
                                                   const TTransCodeSettings& settings, std::string& why);
    // configured ([TransCode] Library) when set; else libtranscode.so in ../lib and beside the
    // executable, then by the loader's own search.
    static std::vector<std::string> Candidates(const std::string& configured);

    const std::string& Path() const { return FPath; }

    intptr_t CreateTransCodecObject() override { return FCreate(); }
    int StartConvert(intptr_t h, const char* source, int a, int b, const char* target, int c) override {
        return FStart(h, source, a, b, target, c);
    }
    int GetProgressValues(intptr_t h) override { return FProgress(h); }
    int StopConvert(intptr_t h) override { return FStop(h); }
    void DestoryTransCodecObject(intptr_t h) override { FDestroy(h); }

private:
    TTransCodeLibrary() = default;

    void* FHandle = nullptr;
    std::string FPath;
    intptr_t (*FCreate)() = nullptr;
    int (*FStart)(intptr_t, const char*, int, int, const char*, int) = nullptr;
    int (*FProgress)(intptr_t) = nullptr;
    int (*FStop)(intptr_t) = nullptr;
    void (*FDestroy)(intptr_t) = nullptr;
};

} // namespace kastrel::server
