#pragma once
// The end of every delivery: the WriteDatabase request and what follows a successful one
// (resume key deleted, next program started, source deleted when asked), and the handling of
// the engines' result codes. Main thread only.
#include "client/upload/uUploadContext.h"

namespace kastrel::client {

class TRegistration {
public:
    explicit TRegistration(TUploadContext& ctx) : FCtx(ctx) {}

    void RegisterUpload();
    // The results NOTIFY_ROUTES gives the upload side; false for any other code.
    bool HandleEngineNotify(int code);

private:
    void EndWithFailure(const std::string& message);
    // The delivery check of a course just sent: true when it may be registered. A differing
    // copy has its record dropped and the send starts again (only those files go out); a
    // second differing check ends the task Failed.
    bool CheckDelivery();

    TUploadContext& FCtx;
};

} // namespace kastrel::client
