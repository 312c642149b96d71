#pragma once
// The five functions of the transcoding library, as the job manager calls them. The real
// library is loaded at start (uTransCodeLibrary); tests put a converter of their own here.
#include <cstdint>

namespace kastrel::server {

class ITransCoder {
public:
    virtual ~ITransCoder() = default;
    virtual intptr_t CreateTransCodecObject() = 0;
    virtual int StartConvert(intptr_t handle, const char* source, int a, int b, const char* target,
                             int c) = 0;
    virtual int GetProgressValues(intptr_t handle) = 0;
    virtual int StopConvert(intptr_t handle) = 0;
    virtual void DestoryTransCodecObject(intptr_t handle) = 0;
};

} // namespace kastrel::server
