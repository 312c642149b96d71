#include "server/commands/uFileDigestCommand.h"

#include <exception>

#include "common/uDigest.h"
#include "common/uLog.h"
#include "common/uLogText.h"
#include "server/http/uHttpService.h"
#include "server/http/uStorageRoots.h"

namespace kastrel::server {

std::string FileDigestReply(const TStorageRoots& roots, const std::string& filePath) {
    TStoragePath p = roots.Map(filePath);
    if (!p.ok) {
        roots.LogRefusal("FileDigest " + p.reason,
                         "Refused path \"" + LogText(filePath) + "\" of /FileDigest: " + p.reason);
        return "-1";
    }
    try {
        return FileDigest(p.native);
    } catch (const std::exception& e) {
        DebugTrace(std::string("/FileDigest: ") + e.what());
        return "-1";
    }
}

void AddFileDigestCommand(THttpCommandService& service, const TStorageRoots* roots) {
    TCommandTraits traits;
    traits.caller = ECommandCaller::Upload;
    service.AddCommand(
        "/FileDigest",
        [roots](const THttpRequestInfo& r, std::string& reply) {
            reply = roots ? FileDigestReply(*roots, r.Param("FilePath")) : "-1";
        },
        traits);
}

} // namespace kastrel::server
