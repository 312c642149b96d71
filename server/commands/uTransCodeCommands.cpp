/*
 * Starts MP4 conversions and reports their progress over HTTP. A start request names no files: it
 * gives a port and page path, from which an XML description is fetched off the requesting host,
 * and the source and target found there must both map into storage before a job starts. The OnlyID
 * given at the start is what a later progress query asks by. The handlers hold jobs by reference
 * and storage by pointer, so both must outlive the service.
 */
#include "server/commands/uTransCodeCommands.h"

#include "common/uConfig.h"
#include "common/uLog.h"
#include "common/uLogText.h"
#include "transcode/uTransCode.h"

#include <cctype>
#include <filesystem>
#include <pugixml.hpp>
#include <random>
#include <stdexcept>
#include <strings.h>

namespace kastrel::server {

// Accepts a port alone or a port followed by a path: "8080" and "8080/info.asp" pass, while
// "8080x", "70000" and "/info.asp" do not.
bool PortAndPathAcceptable(const std::string& urlPath) {
    std::size_t digits = 0;
    while (digits < urlPath.size() && std::isdigit(static_cast<unsigned char>(urlPath[digits]))) ++digits;
    // The order of the tests matters: stoi throws on an empty string and on a number too large for
    // int, and the digit count rules out both before it runs.
    if (digits == 0 || digits > 5 || std::stoi(urlPath.substr(0, digits)) > 65535) return false;
    if (digits == urlPath.size()) return true;
    if (urlPath[digits] != '/') return false;
    // A '?' or '#' would end the path before the query that FetchItemPaths appends, and blanks or
    // control characters would break the request line. c is unsigned so that bytes above 0x7f
    // pass; as negative chars they would fall under the 0x20 test.
    for (unsigned char c : urlPath.substr(digits))
        if (c <= 0x20 || c == 0x7f || c == '@' || c == '?' || c == '#' || c == '\\') return false;
    return true;
}

// The two paths are left untouched when the fetch fails, the answer is empty or it does not parse,
// so the caller must pass them in empty and test them afterwards. Only an Item lacking an
// attribute throws.
void FetchItemPaths(const std::string& host, const std::string& portAndPath, const std::string& recordId,
                    std::string& sourcePath, std::string& targetPath) {
    // The generator has no locking of its own, so each thread keeps one, seeded at its first use.
    static thread_local std::mt19937 rng{std::random_device{}()};
    std::string url = "http://" + host + ":" + portAndPath + "?Rid=" + recordId +
                      "&Sum=" + std::to_string(std::uniform_int_distribution<int>(0, 9999)(rng));
    std::string body;
    try {
        body = HttpGet(url);
    } catch (const std::exception&) {
        body.clear();
    }
    pugi::xml_document doc;
    if (body.empty() || !doc.load_string(body.c_str())) return;
    // With pugixml's default options the declaration and comments are not kept, so the first child
    // is the root element.
    pugi::xml_node first = doc.first_child();
    for (pugi::xml_node child : first.children()) {
        if (strcasecmp(child.name(), "Item") != 0) continue;
        pugi::xml_attribute from = child.attribute("FilePath");
        pugi::xml_attribute to = child.attribute("ToFilePath");
        if (!from || !to)
            throw std::runtime_error("Item without FilePath or ToFilePath in the answer of " + url);
        // The loop does not stop at a match: with several Items the last one's paths win.
        sourcePath = from.value();
        targetPath = to.value();
        // Windows-form paths get Windows separators; a POSIX path keeps its own.
        for (auto* s : {&sourcePath, &targetPath})
            if (s->empty() || s->front() != '/')
                for (auto& c : *s)
                    if (c == '/') c = '\\';
    }
}

namespace {

void ConvetMp4(const THttpRequestInfo& r, std::string& reply, TTransCodeJobs& jobs,
               const TStorageRoots* storage) {
    WriteLog("进行Mp4转码");
    const std::string urlPath = r.Param("URLPath");
    const std::string onlyId = r.Param("OnlyID");
    WriteLog("URLPath:" + LogText(urlPath));
    // Cleared up front, so the early returns below answer an empty text unless they set a code.
    reply.clear();
    if (!PortAndPathAcceptable(urlPath)) {
        WriteLog("ConvetMp4 " + LogText(onlyId) +
                 ": URLPath refused, not a port and page path: " + LogText(urlPath));
        return;
    }
    std::string source, target;
    // The host is the address the request came from; URLPath can choose only the port and page
    // there.
    FetchItemPaths(r.remoteIP, urlPath, onlyId, source, target); // throws on an Item without both paths
    if (!storage) {
        WriteLog("ConvetMp4 " + LogText(onlyId) + ": no usable storage root");
        return;
    }
    // A failed fetch ends here too, since it leaves source empty.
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
        // Of the refusals before StartJob, this is the only one that answers a code. The source is
        // checked first, so when both paths are bad the reply stays empty.
        reply = std::to_string(TC_TARGET_OUTSIDE_STORAGE);
        return;
    }
    // Any reply other than "0" counts as a refusal; it is logged here and still goes back to the
    // caller.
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
