#pragma once
// Everything the delivery and the registration of the task in progress work on, owned by
// the main controller and lent to them for its life.
#include "client/upload/uCmsClient.h"
#include "client/upload/uTaskList.h"
#include "client/upload/uUploadHost.h"
#include "client/upload/uUploadSession.h"
#include "common/uTrustedHosts.h"

namespace kastrel::client {

struct TUploadContext {
    TTaskList& Tasks;
    TUploadSession& Session;
    IUploadHost& Host;
    ISendEngine& Sender;
    ICopyEngine& Copier;
    IResumeStore& Resume;
    THttpGetter Http;
    const TUploadSettings& Settings; // the owner keeps it in step with its configuration
    TTrustedHosts& Trusted;          // every host the task makes this client contact
};

} // namespace kastrel::client
