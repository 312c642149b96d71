/*
 * Appends one JSON line for each request to a file that stays open for the life of the log. Record
 * may be called by several server threads at once; one mutex covers the sequence number and the
 * write, so line order and seq agree. Without a path it does nothing.
 */
#include "tools/cms-sim/uRequestLog.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kastrel::cmssim {

std::string JsonEscape(const std::string& s) {
    std::string out;
    // Unsigned, so bytes of UTF-8 text from 0x80 up are not taken for control characters and pass
    // unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

TRequestLog::TRequestLog(const std::string& path) {
    if (path.empty()) return;
    FFile = std::fopen(path.c_str(), "a");
    if (!FFile) throw std::runtime_error("cannot open record file " + path + ": " + std::strerror(errno));
}

TRequestLog::~TRequestLog() {
    if (FFile) std::fclose(FFile);
}

void TRequestLog::Record(const std::string& method, const std::string& path, const std::string& query,
                         const std::string& remote) {
    // Read without the lock because FFile is set only in the constructor.
    if (!FFile) return;
    std::lock_guard<std::mutex> g(FMutex);
    std::string line = "{\"seq\":" + std::to_string(++FSeq) + ",\"method\":\"" + JsonEscape(method) +
                       "\",\"path\":\"" + JsonEscape(path) + "\",\"query\":\"" + JsonEscape(query) +
                       "\",\"remote\":\"" + JsonEscape(remote) + "\"}\n";
    std::fwrite(line.data(), 1, line.size(), FFile);
    std::fflush(FFile);
}

} // namespace kastrel::cmssim
