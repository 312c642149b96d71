/*
 * Answers "/FileDigest" in three steps: the path is mapped into storage, the caller is checked
 * against the owner of the course folder when owner records are supplied, and only then is the
 * file read. Refusals and read failures all give the same "-1", so a caller cannot tell another
 * sender's file from a missing one.
 */
#include "server/commands/uFileDigestCommand.h"

#include <exception>

#include "common/uDigest.h"
#include "common/uLog.h"
#include "common/uLogText.h"
#include "server/http/uHttpService.h"
#include "server/http/uStorageRoots.h"
#include "transfer/recv/uFolderOwners.h"

namespace kastrel::server {

std::string FileDigestReply(const TStorageRoots& roots, const std::string& filePath,
                            const TFolderOwners* owners, const std::string& caller) {
    TStoragePath p = roots.Map(filePath);
    if (!p.ok) {
        roots.LogRefusal("FileDigest " + p.reason,
                         "Refused path \"" + LogText(filePath) + "\" of /FileDigest: " + p.reason);
        return "-1";
    }
    // A shared sender skips the owner check. For the others only a folder in state Owned with a
    // different sender is refused; any other state lets the digest through.
    if (owners && !owners->Shared(caller)) {
        TOwnerRecord r = owners->Read(CourseFolderOf(owners->Root(), p.native));
        // This compares text, so the record must hold the sender's address in the same form as
        // caller.
        if (r.state == TOwnerRecord::EState::Owned && r.sender != caller) {
            roots.LogRefusal("FileDigest owner " + caller, "Refused path \"" + LogText(filePath) +
                                                               "\" of /FileDigest from " + caller +
                                                               ": the course folder belongs to " + r.sender);
            return "-1";
        }
    }
    // An exception from the digest ends here and becomes an ordinary "-1" reply.
    try {
        return FileDigest(p.native);
    } catch (const std::exception& e) {
        DebugTrace(std::string("/FileDigest: ") + e.what());
        return "-1";
    }
}

void AddFileDigestCommand(THttpCommandService& service, const TStorageRoots* roots,
                          const TFolderOwners* owners) {
    TCommandTraits traits;
    traits.caller = ECommandCaller::Upload;
    service.AddCommand(
        "/FileDigest",
        [roots, owners](const THttpRequestInfo& r, std::string& reply) {
            // The caller is identified by the address of the connection, not by a request
            // parameter.
            reply = roots ? FileDigestReply(*roots, r.Param("FilePath"), owners, r.remoteIP) : "-1";
        },
        traits);
}

} // namespace kastrel::server
