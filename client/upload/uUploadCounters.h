#pragma once
// What the upload side counts for the metrics: engine outcomes, registrations and delivery
// checks. Bumped on the main thread, read from the HTTP threads.
#include "common/uMetrics.h"

namespace kastrel::client {

struct TUploadCounters {
    TCounter jobsDone, openFailed, sendFailed, copyFailed; // by the engine's result code
    TCounter registered, registrationFailed;               // WriteDatabase answers
    TCounter checkPassed, checkMismatched, checkUnavailable;
};

} // namespace kastrel::client
