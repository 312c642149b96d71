/*
 * Answers a digest request: the path is mapped through the storage roots first, and only a mapped
 * path is read. Refusal and read failure both give "-1"; their log lines tell them apart.
 */
#include "server/uFileDigestCommand.h"

#include <exception>

#include "common/uDigest.h"
#include "common/uLog.h"
#include "server/uStorageRoots.h"

namespace kastrel::server {

std::string FileDigestReply(const TStorageRoots& roots, const std::string& filePath) {
    TStoragePath p = roots.Map(filePath);
    if (!p.ok) {
        WriteLog("Refused path \"" + filePath + "\" of /FileDigest: " + p.reason);
        return "-1";
    }
    try {
        return FileDigest(p.native);
    } catch (const std::exception& e) {
        DebugTrace(std::string("/FileDigest: ") + e.what());
        return "-1";
    }
}

} // namespace kastrel::server
