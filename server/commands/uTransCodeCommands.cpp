#include "server/commands/uTransCodeCommands.h"

#include "common/uConfig.h"
#include "common/uLog.h"
#include "common/uLogText.h"
#include "transcode/uTransCode.h"

#include <cctype>
#include <filesystem>

namespace kastrel::server {

bool PortAndPathAcceptable(const std::string& urlPath) {
    std::size_t digits = 0;
    while (digits < urlPath.size() && std::isdigit(static_cast<unsigned char>(urlPath[digits]))) ++digits;
    if (digits == 0 || digits > 5 || std::stoi(urlPath.substr(0, digits)) > 65535) return false;
    if (digits == urlPath.size()) return true;
    if (urlPath[digits] != '/') return false;
    for (unsigned char c : urlPath.substr(digits))
        if (c <= 0x20 || c == 0x7f || c == '@' || c == '?' || c == '#' || c == '\\') return false;
    return true;
}

namespace {

void ConvetMp4(const THttpRequestInfo& r, std::string& reply, TTransCodeJobs& jobs,
               const TStorageRoots* storage) {
    WriteLog("进行Mp4转码");
    const std::string urlPath = r.Param("URLPath");
    const std::string onlyId = r.Param("OnlyID");
    WriteLog("URLPath:" + LogText(urlPath));
    reply.clear();
    if (!PortAndPathAcceptable(urlPath)) {
        WriteLog("ConvetMp4 " + LogText(onlyId) +
                 ": URLPath refused, not a port and page path: " + LogText(urlPath));
        return;
    }
    std::string source, target;
    FetchItemPaths(r.remoteIP, urlPath, onlyId, source, target); // throws on an Item without both paths
    if (!storage) {
        WriteLog("ConvetMp4 " + LogText(onlyId) + ": no usable storage root");
        return;
    }
    if (source.empty()) {
        WriteLog("ConvetMp4 " + LogText(onlyId) + ": no Item with a source in the description from " +
                 r.remoteIP + ":" + LogText(urlPath));
        return;
    }
    TStoragePath src = storage->Map(source);
    if (!src.ok) {
        WriteLog("ConvetMp4 " + LogText(onlyId) + ": source " + LogText(source) + " refused: " + src.reason);
        return;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(src.native, ec)) {
        WriteLog("ConvetMp4 " + LogText(onlyId) + ": no source file " + LogText(src.native));
        return;
    }
    TStoragePath dst = storage->Map(target);
    if (!dst.ok) {
        WriteLog("ConvetMp4 " + LogText(onlyId) + ": target " + LogText(target) + " refused: " + dst.reason);
        reply = std::to_string(TC_TARGET_OUTSIDE_STORAGE);
        return;
    }
    reply = jobs.StartJob(src.native, dst.native, onlyId, source);
    if (reply != "0")
        WriteLog("ConvetMp4 " + LogText(onlyId) + ": " + LogText(src.native) + " -> " + LogText(dst.native) +
                 " refused with " + reply);
}

} // namespace

void AddTransCodeCommands(THttpCommandService& http, TTransCodeJobs& jobs, const TStorageRoots* storage) {
    http.AddCommand("/ConvetMp4", [&jobs, storage](const THttpRequestInfo& r, std::string& reply) {
        ConvetMp4(r, reply, jobs, storage);
    });
    http.AddCommand("/QueryConvert", [&jobs](const THttpRequestInfo& r, std::string& reply) {
        WriteLog("查询转码进度");
        reply = std::to_string(jobs.ProgressQuery(r.Param("OnlyID"), true));
    });
}

} // namespace kastrel::server
