#pragma once
// One transcoding job: its converter, the caller's job identifier and the source path.
// Creating the job creates the converter; destroying it destroys the converter.
#include "server/transcode/uTransCoder.h"

#include <cstdint>
#include <string>

namespace kastrel::server {

class TTransCodeMgr {
public:
    explicit TTransCodeMgr(ITransCoder& coder);
    ~TTransCodeMgr();
    TTransCodeMgr(const TTransCodeMgr&) = delete;
    TTransCodeMgr& operator=(const TTransCodeMgr&) = delete;

    intptr_t Handle() const { return FHandle; }
    ITransCoder& Coder() { return FCoder; }

    std::string FOnlyID = "-1";
    std::string FFilePath;

private:
    ITransCoder& FCoder;
    intptr_t FHandle;
};

} // namespace kastrel::server
