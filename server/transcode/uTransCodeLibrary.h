#pragma once
// The transcoding library loaded with dlopen, its five functions found by name. Receptra
// runs without it: Load says why it failed and the manager answers "no transcoder".
#include "server/app/uServerConfig.h"
#include "server/transcode/uTransCoder.h"

#include <memory>
#include <string>
#include <vector>

namespace kastrel::server {

class TTransCodeLibrary : public ITransCoder {
public:
    ~TTransCodeLibrary() override; // every converter must be destroyed before
    TTransCodeLibrary(const TTransCodeLibrary&) = delete;
    TTransCodeLibrary& operator=(const TTransCodeLibrary&) = delete;

    // Tries each path in turn; nullptr with why set when none gives all five functions.
    // The [TransCode] settings are handed to the library, whose failure lines go to WriteLog.
    static std::unique_ptr<TTransCodeLibrary> Load(const std::vector<std::string>& paths,
                                                   const TServerConfig& config, std::string& why);
    // [TransCode] Library when set; else libtranscode.so in ../lib and beside the executable,
    // then by the loader's own search.
    static std::vector<std::string> Candidates(const TServerConfig& config);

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
