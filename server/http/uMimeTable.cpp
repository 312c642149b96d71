/*
 * Picks a served file's content type by looking up its last extension in a fixed table, without
 * opening the file.
 */
#include "server/http/uMimeTable.h"

#include <cctype>
#include <string_view>
#include <unordered_map>

namespace kastrel::server {

std::string MimeTypeOf(const std::string& fileName) {
    // Built once on the first call and only read afterwards, so threads can share it. Keys must be
    // lower case, because the extension is lowered before the lookup.
    static const std::unordered_map<std::string_view, const char*> table = {
        {"htm", "text/html"},
        {"html", "text/html"},
        {"xml", "text/xml"},
        {"txt", "text/plain"},
        {"css", "text/css"},
        {"js", "application/javascript"},
        {"json", "application/json"},
        {"ms", "text/xml"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"bmp", "image/bmp"},
        {"ico", "image/x-icon"},
        {"svg", "image/svg+xml"},
        {"swf", "application/x-shockwave-flash"},
        {"mp4", "video/mp4"},
        {"flv", "video/x-flv"},
        {"wmv", "video/x-ms-wmv"},
        {"avi", "video/x-msvideo"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"doc", "application/msword"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"xls", "application/vnd.ms-excel"},
    };
    auto slash = fileName.find_last_of("/\\");
    auto dot = fileName.rfind('.');
    // A dot before the last separator belongs to a folder: "/v1.2/readme" has no extension, while
    // "/v1.2/a.tar.zip" gives "zip".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "application/octet-stream";
    // A name that ends in a dot gives "", which is not in the table.
    std::string ext = fileName.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = table.find(ext);
    return it == table.end() ? "application/octet-stream" : it->second;
}

} // namespace kastrel::server
