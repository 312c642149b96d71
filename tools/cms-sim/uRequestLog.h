#pragma once
// Every request cms-sim receives, one JSON object per line, flushed at once so a test can read
// what was asked while cms-sim runs:
//   {"seq":1,"method":"GET","path":"/UploadResource/Geturl.htm","query":"ABCD=7","remote":"127.0.0.1"}
// "query" is the raw query text exactly as it arrived (still percent-encoded).
#include <cstdio>
#include <mutex>
#include <string>

namespace kastrel::cmssim {

std::string JsonEscape(const std::string& s);

class TRequestLog {
public:
    // Empty path: records nothing. Throws std::runtime_error when the file cannot be opened.
    explicit TRequestLog(const std::string& path);
    ~TRequestLog();
    TRequestLog(const TRequestLog&) = delete;
    TRequestLog& operator=(const TRequestLog&) = delete;

    void Record(const std::string& method, const std::string& path, const std::string& query,
                const std::string& remote);

private:
    std::mutex FMutex;
    std::FILE* FFile = nullptr;
    long FSeq = 0;
};

} // namespace kastrel::cmssim
