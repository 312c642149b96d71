#pragma once
// From a selected task to a delivery under way: the two CMS requests that say where the item
// belongs, the route (register in place, copy on this PC, send to the storage server) and
// the progress of a send. Main thread only.
#include <string>
#include <vector>

#include "client/upload/uUploadContext.h"

namespace kastrel::client {

class TRegistration;

// Every file under a folder path that ends in a separator: each subfolder's files (recursively,
// in name order) before the folder's own files. Throws std::filesystem::filesystem_error when
// a folder cannot be listed.
std::vector<std::string> CollectFolderFiles(const std::string& folderPath);

// A web path: the parts joined with backslashes, doubled backslashes collapsed once from the
// left, then every backslash made "/".
std::string MakeWebPath(const std::vector<std::string>& parts);

class TDelivery {
public:
    TDelivery(TUploadContext& ctx, TRegistration& registration) : FCtx(ctx), FRegistration(registration) {}

    void RequestGetPath(); // WM_UPLOAD_START
    bool RequestGetUrl();
    void DeliverLocally(const std::string& virpath, const std::string& virname);
    void SendToServer(const std::string& host);
    void ShowProgress(); // tmrUploadProcessing

private:
    void DecideRoute(const std::string& virpath, const std::string& virname);
    void StartCopy(const std::string& source, const std::string& target, int mode);
    void Fail(const std::string& message);
    // False, and the task refused for good, when host is not trusted. what: its role, for the log.
    bool Trusted(const std::string& host, const std::string& what);
    // The storage host the trusted CMS cms answered; false, and the task refused for good, when
    // the rule in force does not trust it.
    bool AdmitServer(const std::string& host, const std::string& cms);

    TUploadContext& FCtx;
    TRegistration& FRegistration;
};

} // namespace kastrel::client
